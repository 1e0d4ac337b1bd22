#pragma once
// libical's reader of vCalendar 1.0: the library's converter to its own
// components, printed as iCalendar text (unfolded). Loaded at run time, so
// only the tests that read a phone's text with it need the library.

#include <dlfcn.h>

#include <cstddef>
#include <string>

namespace engine_teste {

struct LibIcal {
    void* (*parseMime)(const char*, unsigned long) = nullptr;
    void* (*convert)(void*) = nullptr;
    char* (*asString)(void*) = nullptr;
    void (*freeComponent)(void*) = nullptr;
    void (*cleanVObject)(void*) = nullptr;
    bool ok = false;
    LibIcal() {
        void* ical = dlopen("libical.so.3", RTLD_NOW | RTLD_GLOBAL);
        void* vcal = dlopen("libicalvcal.so.3", RTLD_NOW | RTLD_GLOBAL);
        if (!ical || !vcal) return;
        parseMime = reinterpret_cast<decltype(parseMime)>(dlsym(vcal, "Parse_MIME"));
        convert = reinterpret_cast<decltype(convert)>(dlsym(vcal, "icalvcal_convert"));
        cleanVObject = reinterpret_cast<decltype(cleanVObject)>(dlsym(vcal, "cleanVObject"));
        asString = reinterpret_cast<decltype(asString)>(dlsym(ical, "icalcomponent_as_ical_string"));
        freeComponent = reinterpret_cast<decltype(freeComponent)>(dlsym(ical, "icalcomponent_free"));
        ok = parseMime && convert && asString && freeComponent && cleanVObject;
    }
    std::string read(const std::string& vcal) const {
        void* v = parseMime(vcal.c_str(), vcal.size());
        if (!v) return "<unreadable>";
        void* c = convert(v);
        std::string out = c ? asString(c) : "<unconverted>";
        if (c) freeComponent(c);
        cleanVObject(v);
        std::string unfolded;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out.compare(i, 3, "\r\n ") == 0) {
                i += 2;
                continue;
            }
            if (out[i] != '\r') unfolded += out[i];
        }
        return unfolded;
    }
};

}  // namespace engine_teste
