// vCard cards parsed and written per second on a 10,000-card file, beside
// python3-vobject reading and serialising the same file in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/FormatsPhone.hpp"
#include "formats/VCardParser.hpp"

using namespace zo;

namespace {

const char* const kTemplates[] = {
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe%d;John;Q;Dr.;Jr.\r\nFN:John Doe\r\nORG:Acme Inc.;Research\r\nTITLE:Chief\r\n"
    "TEL;TYPE=HOME:+1 555 %04d\r\nTEL;TYPE=WORK:+1 555 0101\r\nTEL;TYPE=CELL:+1 555 0102\r\n"
    "EMAIL;TYPE=INTERNET:john%d@example.com\r\nURL:http://example.com/john\r\n"
    "ADR;TYPE=HOME:;;1 Main St;Springfield;IL;62701;USA\r\nBDAY:1970-01-31\r\nNOTE:Plain note\\, with a comma\r\n"
    "END:VCARD\r\n",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:M\xC3\xBCller%d;J\xC3\xBCrgen\r\nFN:J\r\nTEL;TYPE=WORK,VOICE:030 %04d\r\n"
    "ADR;TYPE=WORK:;;Stra\xC3\x9F" "e 1;K\xC3\xB6ln;;50667;Deutschland\r\nEMAIL:j%d@example.de\r\n"
    "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\r\n"
    " AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQH/wAALCAABAAEBAREA\r\n END:VCARD\r\n",
};

struct Corpus {
    std::string file;
    std::vector<Ref<ZoData>> cards;
    std::vector<Ref<ZoDictionary>> records;
    double vobjectCardsPerSecond = 0;
};

Corpus& corpus() {
    static Corpus c = [] {
        Corpus k;
        char buf[2048];
        for (int i = 0; i < 10000; ++i) {
            // The photo card's template ends in a folded line of base64 followed by END.
            std::string t = kTemplates[i % 2];
            if (i % 2) t = t.substr(0, t.size() - std::string(" END:VCARD\r\n").size()) + "\r\nEND:VCARD\r\n";
            std::snprintf(buf, sizeof buf, t.c_str(), i, i % 10000, i);
            k.file += buf;
            std::string card(buf);
            card.resize(card.size() - 2);  // the parser wants no line break after END:VCARD
            k.cards.push_back(ZoData::dataWithBytes(card.data(), card.size()));
        }
        auto parser = formats::QLOSyncVCard30Parser::initWithPhone(nullptr, nullptr);
        for (auto& d : k.cards) {
            auto r = parser->parseData(d);
            k.records.push_back(r ? Ref<ZoDictionary>(cast<ZoDictionary>(r->copy())) : nullptr);
        }
        // The same file through vobject, timed by Python itself.
        auto dir = std::filesystem::temp_directory_path() / "formats_vcard_bench";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "cards.vcf", std::ios::binary) << k.file;
        std::ofstream(dir / "run.py") << "import sys, time, vobject\n"
                                         "text = open(sys.argv[1], encoding='utf-8').read()\n"
                                         "t = time.perf_counter()\n"
                                         "cards = list(vobject.readComponents(text))\n"
                                         "out = [c.serialize() for c in cards]\n"
                                         "print(len(cards) / (time.perf_counter() - t))\n";
        std::string cmd = "/usr/bin/python3 '" + (dir / "run.py").string() + "' '" + (dir / "cards.vcf").string() + "'";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char line[128] = {0};
            if (std::fgets(line, sizeof line, p)) k.vobjectCardsPerSecond = std::atof(line);
            ::pclose(p);
        }
        std::filesystem::remove_all(dir);
        return k;
    }();
    return c;
}

void report(benchmark::State& state, std::size_t cards) {
    state.SetItemsProcessed(static_cast<int64_t>(cards));
    state.counters["cards_per_s"] = benchmark::Counter(static_cast<double>(cards), benchmark::Counter::kIsRate);
    state.counters["vobject_cards_per_s"] = corpus().vobjectCardsPerSecond;
}

// Our parse and write of every card, against vobject's read and serialise.
void BM_VCard30ParseAndGenerate(benchmark::State& state) {
    auto& c = corpus();
    auto parser = formats::QLOSyncVCard30Parser::initWithPhone(nullptr, nullptr);
    std::size_t n = 0;
    for (auto _ : state) {
        for (auto& d : c.cards) {
            auto r = parser->parseData(d);
            Ref<ZoDictionary> kept = r;
            benchmark::DoNotOptimize(parser->dumpDataFromObject(kept).get());
        }
        n += c.cards.size();
    }
    report(state, n);
}
BENCHMARK(BM_VCard30ParseAndGenerate)->Unit(benchmark::kMillisecond);

void BM_VCard30Parse(benchmark::State& state) {
    auto& c = corpus();
    auto parser = formats::QLOSyncVCard30Parser::initWithPhone(nullptr, nullptr);
    std::size_t n = 0;
    for (auto _ : state) {
        for (auto& d : c.cards) benchmark::DoNotOptimize(parser->parseData(d).get());
        n += c.cards.size();
    }
    report(state, n);
}
BENCHMARK(BM_VCard30Parse)->Unit(benchmark::kMillisecond);

void BM_VCard30Generate(benchmark::State& state) {
    auto& c = corpus();
    auto parser = formats::QLOSyncVCard30Parser::initWithPhone(nullptr, nullptr);
    std::size_t n = 0;
    for (auto _ : state) {
        for (auto& r : c.records) benchmark::DoNotOptimize(parser->dumpDataFromObject(r).get());
        n += c.records.size();
    }
    report(state, n);
}
BENCHMARK(BM_VCard30Generate)->Unit(benchmark::kMillisecond);

}  // namespace
