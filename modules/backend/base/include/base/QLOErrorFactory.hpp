#pragma once
// Error factories: one shared instance per class, registered for its
// domain(s) on first use; each knows the texts of its domain's codes.

#include <initializer_list>

#include "base/ZoError_QLO.hpp"
#include "zo/ZoDictionary.hpp"

namespace base {

class QLOErrorFactory : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOErrorFactory)
public:
    QLOErrorFactory();

    // Abstract here: a broken invariant ("Abstract method").
    static QLOErrorFactory* defaultFactory();
    virtual zo::Ref<zo::ZoError> qloErrorWithDomain(const zo::ZoString* domain, zo::ZoInteger code,
                                                    zo::ZoObject* additionalInfo, zo::ZoError* originalError,
                                                    const zo::ZoDictionary* extraUserInfo);

    void registerErrorCodes(zo::ZoArray* codes, const zo::ZoString* domain);
    // The integers before the first 0.
    void registerErrorCodesAsNullTerminatedIntArray(const int* codes, const zo::ZoString* domain);
    zo::ZoDictionary* registeredDomainCodes() const { return _registeredDomainCodes; }
    zo::Ref<zo::ZoArray> allErrorsDomainsAndCodesForTesting();

protected:
    // Makes the shared instance of a factory class once, under its class's
    // lock, and registers it for its domains.
    template <class F>
    static F* sharedFactory(std::initializer_list<const zo::ZoString*> domains) {
        factories();  // the registry first: making it asks every well-known factory
        static F* instance = [&] {
            std::lock_guard<std::recursive_mutex> g(F::staticClass()->lock());
            F* f = zo::make<F>().leak();
            for (const zo::ZoString* d : domains) registerErrorFactory(f, d);
            return f;
        }();
        return instance;
    }

private:
    zo::Ref<zo::ZoMutableDictionary> _registeredDomainCodes;
};

extern const zo::ZoConstantString QLOAgentErrorDomain;
extern const zo::ZoConstantString QLOATErrorDomain;
extern const zo::ZoConstantString QLOChannelErrorDomain;
extern const zo::ZoConstantString QLOFileManagerServiceErrorDomain;
extern const zo::ZoConstantString QLOKerrowErrorDomain;
extern const zo::ZoConstantString QLOTelephonyErrorDomain;
extern const zo::ZoConstantString QLOGenericErrorDomain;
extern const zo::ZoConstantString QLOServiceErrorDomain;

#define QLO_DECLARE_ERROR_FACTORY(Name)                                                          \
    class Name : public QLOErrorFactory {                                                        \
        ZO_DECLARE_CLASS(Name)                                                                   \
    public:                                                                                      \
        Name();                                                                                  \
        static Name* defaultFactory();                                                           \
        zo::Ref<zo::ZoError> qloErrorWithDomain(const zo::ZoString* domain, zo::ZoInteger code,  \
                                                zo::ZoObject* additionalInfo, zo::ZoError* originalError, \
                                                const zo::ZoDictionary* extraUserInfo) override; \
    };

QLO_DECLARE_ERROR_FACTORY(QLOAgentErrorFactory)
QLO_DECLARE_ERROR_FACTORY(QLOATErrorFactory)
QLO_DECLARE_ERROR_FACTORY(QLOChannelErrorFactory)
QLO_DECLARE_ERROR_FACTORY(QLOFileManagerErrorFactory)
QLO_DECLARE_ERROR_FACTORY(QLOMiscErrorFactory)
QLO_DECLARE_ERROR_FACTORY(QLOServiceErrorFactory)

}  // namespace base
