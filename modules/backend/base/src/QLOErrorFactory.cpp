/*
 * Keeps, for each error domain, the list of codes a factory can make, and turns that table into a
 * readable dump. Subclasses fill the table through the two register methods and supply the real
 * error building, since the base versions only log and call _QLOCrash. The dump walks the table,
 * builds one error per code and collects its texts.
 */
#include "base/QLOErrorFactory.hpp"

#include "base/QLOAssert.hpp"
#include "zo/ZoNumber.hpp"

namespace base {

using namespace zo;

ZO_DEFINE_CLASS(QLOErrorFactory, ZoObject)

QLOErrorFactory::QLOErrorFactory() : _registeredDomainCodes(ZoMutableDictionary::dictionary()) {}

QLOErrorFactory* QLOErrorFactory::defaultFactory() {
    Ref<ZoString> text = ZoStr("Abstract method");
    QLO_LOG("%@", text);
    _QLOCrash(text);
    return nullptr;
}

Ref<ZoError> QLOErrorFactory::qloErrorWithDomain(const ZoString*, ZoInteger, ZoObject*, ZoError*, const ZoDictionary*) {
    Ref<ZoString> text = ZoStr("Abstract method");
    QLO_LOG("%@", text);
    _QLOCrash(text);
    return nullptr;
}

// The domain is the dictionary key, so registering a domain a second time takes the place of its
// earlier list. A null domain is ignored.
void QLOErrorFactory::registerErrorCodes(ZoArray* codes, const ZoString* domain) {
    if (!domain) return;
    _registeredDomainCodes->setValue(codes, const_cast<ZoString*>(domain));
}

// Reads up to the first 0, so {4001, 4002, 0} registers two codes, and 0 itself can't be a code. A
// null pointer registers an empty list.
void QLOErrorFactory::registerErrorCodesAsNullTerminatedIntArray(const int* codes, const ZoString* domain) {
    auto list = ZoMutableArray::array();
    for (const int* c = codes; c && *c != 0; ++c) list->addObject(ZoNumber::numberWithInt(*c));
    registerErrorCodes(list, domain);
}

Ref<ZoArray> QLOErrorFactory::allErrorsDomainsAndCodesForTesting() {
    auto out = ZoMutableArray::array();
    Ref<ZoString> dash = ZoStr("-");
    // A text the error lacks becomes "-", so each row has all seven entries.
    auto text = [&](ZoString* t) -> ZoObject* { return t ? static_cast<ZoObject*>(t) : dash.get(); };
    for (auto& entry : _registeredDomainCodes->entries()) {
        auto* domain = cast<ZoString>(entry.key.get());
        auto* codes = cast<ZoArray>(entry.value.get());
        if (!domain || !codes) continue;
        for (ZoObject* c : codes->vector()) {
            auto* code = cast<ZoNumber>(c);
            if (!code) continue;
            // The base:: prefix is needed: without it the member function of the same name would
            // hide the free one.
            Ref<ZoError> e = base::qloErrorWithDomain(domain, code->integerValue(), nullptr);
            auto row = ZoMutableDictionary::dictionary();
            row->setObject(domain, "domain");
            row->setObject(code, "code");
            row->setObject(text(technicalDescription(e)), "technicalDescription");
            row->setObject(text(errorDescription(e)), "errorDescription");
            row->setObject(text(shortFailureDescription(e)), "shortFailureDescription");
            row->setObject(text(failureDescription(e)), "failureDescription");
            row->setObject(text(recoverySuggestion(e)), "recoverySuggestion");
            out->addObject(row);
        }
    }
    return out;
}

}  // namespace base
