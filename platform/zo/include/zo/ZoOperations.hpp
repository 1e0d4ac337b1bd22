#pragma once
// Named operations with their parameters' kinds, filled explicitly per
// class, and prepared calls of them. A prepared call binds its target, its
// operation and its trailing arguments once; each call hands it the
// leading values and builds its own argument list, so one prepared call
// may serve two threads.
//
//     ZoOperations::add(Methods::staticClass(), "maxLength::",
//                       {ZoParameterObject, ZoParameterInteger},
//                       [](ZoObject* self, const ZoArguments& a) { ... });

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zo/ZoObject.hpp"

namespace zo {

enum ZoParameterKind : int { ZoParameterObject = 0, ZoParameterBoolean = 1, ZoParameterInteger = 2 };

// One argument: the object of an object parameter, or the plain value.
struct ZoArgument {
    Ref<ZoObject> object;
    bool boolean = false;
    ZoInteger integer = 0;
    static ZoArgument of(ZoObject* o) { return ZoArgument{Ref<ZoObject>(o), false, 0}; }
    static ZoArgument ofBool(bool b) { return ZoArgument{nullptr, b, 0}; }
    static ZoArgument ofInteger(ZoInteger i) { return ZoArgument{nullptr, false, i}; }
};
using ZoArguments = std::vector<ZoArgument>;

struct ZoOperation {
    std::string name;
    std::vector<ZoParameterKind> parameters;
    std::function<Ref<ZoObject>(ZoObject* self, const ZoArguments& arguments)> body;
    // Optional: whether bound arguments are acceptable (a reason when not).
    std::function<const char*(const ZoArguments& bound)> check;
};

class ZoOperations {
public:
    // Adds (or replaces) an operation of the class's table.
    static void add(ZoClass* cls, std::string_view name, std::vector<ZoParameterKind> parameters,
                    std::function<Ref<ZoObject>(ZoObject* self, const ZoArguments& arguments)> body);
    // A check of the bound arguments, asked once a prepared call is bound.
    static void setCheck(ZoClass* cls, std::string_view name, std::function<const char*(const ZoArguments& bound)> check);
    // Looked up along the superclass chain; none outside the tables.
    static const ZoOperation* find(const ZoClass* cls, std::string_view name);
};

// A prepared call of one operation on one target.
class ZoPreparedCall : public ZoObject {
    ZO_DECLARE_CLASS(ZoPreparedCall)
public:
    ZoPreparedCall() = default;
    // None when the target's class has no such operation.
    static Ref<ZoPreparedCall> callWithTarget(ZoObject* target, std::string_view operation);

    const ZoOperation* operation() const { return _operation; }
    ZoObject* target() const { return _target; }
    std::size_t numberOfParameters() const { return _operation ? _operation->parameters.size() : 0; }
    ZoParameterKind kindOfParameter(std::size_t index) const { return _operation->parameters.at(index); }
    // Binds a trailing parameter (by its index among all parameters); the
    // bound ones are those after the leading values of each call.
    void bind(std::size_t index, ZoArgument argument);
    // None when the operation accepts what is bound, else its reason.
    const char* refusalOfBoundArguments() const;
    // Runs the operation with these leading values and the bound rest;
    // parameters neither given nor bound are unset (none, NO, 0).
    Ref<ZoObject> invoke(std::initializer_list<ZoArgument> leading) const;
    // The usual case: leading objects.
    Ref<ZoObject> invokeWith(ZoObject* first) const { return invoke({ZoArgument::of(first)}); }
    Ref<ZoObject> invokeWith(ZoObject* first, ZoObject* second) const {
        return invoke({ZoArgument::of(first), ZoArgument::of(second)});
    }

    Ref<ZoString> description() const override;

private:
    Ref<ZoObject> _target;
    const ZoOperation* _operation = nullptr;
    std::vector<std::pair<std::size_t, ZoArgument>> _bound;
};

}  // namespace zo
