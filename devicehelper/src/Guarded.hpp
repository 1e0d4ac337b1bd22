#pragma once
// Framework calls may raise: the failure is logged at level 3 with the
// exception's name first, the caller's values, then its reason.
#include <exception>

#include "wendrel/Wendrel.hpp"
#include "zo/ZoException.hpp"

namespace devicehelper {

template <class F, class... A>
bool guarded(const char* function, const char* format, F&& body, const A&... values) {
    try {
        body();
        return true;
    } catch (const zo::ZoRaised& raised) {
        zo::ZoException* e = raised.exception();
        zo::Ref<zo::ZoString> name = e ? zo::Ref<zo::ZoString>(e->name()) : zo::ZoStr("(null)");
        zo::Ref<zo::ZoString> reason = e ? e->reason() : zo::ZoStr("(null)");
        wendrel::_WRLog(__FILE__, function, 3, format, name, values..., reason);
    } catch (const std::exception& e) {
        wendrel::_WRLog(__FILE__, function, 3, format, zo::ZoStr("std::exception"), values..., zo::ZoStr(e.what()));
    }
    return false;
}

}  // namespace devicehelper
