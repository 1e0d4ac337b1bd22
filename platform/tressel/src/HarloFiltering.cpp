/*
 * Holds a process-wide, mutex-guarded list of filter classes. Registration appends, skipping nulls
 * and classes already present, so the order of first registration is kept; readers receive a copy
 * they can walk without the lock.
 */
#include "tressel/HarloFiltering.hpp"

#include <algorithm>
#include <mutex>

namespace tressel {

namespace {
std::mutex& classesLock() {
    // Allocated and not deleted, so it stays usable while other statics are destroyed at exit.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<zo::ZoClass*>& classes() {
    static auto* list = new std::vector<zo::ZoClass*>;
    return *list;
}
}  // namespace

void HarloFiltering::registerFilterClasses(const std::vector<zo::ZoClass*>& added) {
    std::lock_guard<std::mutex> hold(classesLock());
    for (zo::ZoClass* c : added)
        if (c && std::find(classes().begin(), classes().end(), c) == classes().end()) classes().push_back(c);
}

std::vector<zo::ZoClass*> HarloFiltering::registeredFilterClasses() {
    std::lock_guard<std::mutex> hold(classesLock());
    return classes();
}

}  // namespace tressel
