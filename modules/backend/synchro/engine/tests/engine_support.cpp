#include "engine_support.hpp"

using namespace zo;

namespace engine_teste {

std::vector<std::string> strings(const ZoArray* array) {
    std::vector<std::string> out;
    if (array)
        for (const auto& o : *array) out.push_back(text(o.get()));
    return out;
}

std::string text(const ZoObject* o) { return o ? o->description()->utf8() : "<none>"; }

}  // namespace engine_teste
