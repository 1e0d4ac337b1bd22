// The object runtime's hot paths, each alone: making and releasing objects,
// making texts from UTF-8, and dictionary look-ups by text key (small tables
// are searched in place, larger ones through their index).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoString.hpp"

using namespace zo;

namespace {

void BM_ObjectMakeAndRelease(benchmark::State& state) {
    for (auto _ : state) {
        auto o = make<ZoObject>();
        benchmark::DoNotOptimize(o.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectMakeAndRelease);

void BM_NumberMakeAndRelease(benchmark::State& state) {
    long long i = 0;
    for (auto _ : state) {
        auto n = ZoNumber::numberWithLongLong(++i);
        benchmark::DoNotOptimize(n.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumberMakeAndRelease);

void BM_RetainRelease(benchmark::State& state) {
    auto o = make<ZoObject>();
    for (auto _ : state) {
        Ref<ZoObject> again = o;
        benchmark::DoNotOptimize(again.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetainRelease);

// A tree of 1,000 small records (a dictionary of four texts each) in an
// array, made and then released as a whole: a parsed document's shape.
void BM_RecordTreeMakeAndRelease(benchmark::State& state) {
    for (auto _ : state) {
        auto list = ZoMutableArray::array();
        for (int i = 0; i < 1000; ++i) {
            auto d = ZoMutableDictionary::dictionary();
            d->setObject(ZoString::stringWithUTF8String("John"), ZoStr("first"));
            d->setObject(ZoString::stringWithUTF8String("Doe the Elder"), ZoStr("last"));
            d->setObject(ZoNumber::numberWithInt(i), ZoStr("index"));
            d->setObject(ZoString::stringWithUTF8String("+1 555 0100"), ZoStr("phone"));
            list->addObject(d);
        }
        benchmark::DoNotOptimize(list.get());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RecordTreeMakeAndRelease)->Unit(benchmark::kMicrosecond);

// Argument: 0 short ASCII, 1 long ASCII, 2 text with accents.
void BM_StringFromUTF8(benchmark::State& state) {
    static const std::string texts[] = {
        "Doe",
        std::string(200, 'x'),
        "Stra\xC3\x9F" "e 1, K\xC3\xB6ln, M\xC3\xBCller J\xC3\xBCrgen",
    };
    const std::string& text = texts[state.range(0)];
    for (auto _ : state) {
        auto s = ZoString::stringWithUTF8String(text);
        benchmark::DoNotOptimize(s.get());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StringFromUTF8)->Arg(0)->Arg(1)->Arg(2);

void BM_StringToUTF8(benchmark::State& state) {
    auto s = ZoString::stringWithUTF8String("Stra\xC3\x9F" "e 1, K\xC3\xB6ln, M\xC3\xBCller J\xC3\xBCrgen");
    for (auto _ : state) {
        auto copy = make<ZoString>(std::u16string(s->u16()));
        benchmark::DoNotOptimize(copy->utf8().size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringToUTF8);

// A table of n entries keyed by record-field names (as the records use).
Ref<ZoMutableDictionary> table(int n) {
    auto d = ZoMutableDictionary::dictionary();
    for (int i = 0; i < n; ++i)
        d->setObject(ZoNumber::numberWithInt(i), ZoString::stringWithUTF8String("com.example.contacts.field" + std::to_string(i)));
    return d;
}

// Argument: the table's size. The key is another text object of the same
// units (as a key read from a record is), so equality, not identity, decides.
void BM_DictionaryLookupByText(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto d = table(n);
    std::vector<Ref<ZoString>> keys;
    for (int i = 0; i < n; ++i) keys.push_back(ZoString::stringWithUTF8String("com.example.contacts.field" + std::to_string(i)));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d->objectForKey(keys[i].get()));
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictionaryLookupByText)->Arg(4)->Arg(8)->Arg(64);

// The same through the UTF-8 overload (objectForKey("ENCODING")).
void BM_DictionaryLookupByUTF8(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto d = table(n);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("com.example.contacts.field" + std::to_string(i));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d->objectForKey(std::string_view(keys[i])));
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictionaryLookupByUTF8)->Arg(4)->Arg(8)->Arg(64);

// Making a small dictionary entry by entry, then letting it go.
void BM_DictionaryFillAndRelease(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<Ref<ZoString>> keys;
    for (int i = 0; i < n; ++i) keys.push_back(ZoString::stringWithUTF8String("key" + std::to_string(i)));
    auto value = ZoNumber::numberWithInt(1);
    for (auto _ : state) {
        auto d = ZoMutableDictionary::dictionary();
        for (auto& k : keys) d->setObject(value, k);
        benchmark::DoNotOptimize(d.get());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DictionaryFillAndRelease)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
