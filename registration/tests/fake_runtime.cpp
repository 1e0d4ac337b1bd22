// Stands in for the object runtime: counts the images registered with it.
#include <string>
#include <vector>

#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

namespace {
std::vector<std::string>& images() {
    static std::vector<std::string> v;
    return v;
}
}  // namespace

extern "C" {
FAKE_EXPORT void ZoRegisterImage(const char* name) { images().push_back(name ? name : "(null)"); }
FAKE_EXPORT int fakeRuntimeImageCount() { return static_cast<int>(images().size()); }
FAKE_EXPORT const char* fakeRuntimeImage(int i) { return images().at(static_cast<std::size_t>(i)).c_str(); }
}
