// vCard 2.1 and 3.0 cards parsed and written per second, 10,000 cards of
// each, beside python3-vobject reading and serialising the same cards in the
// same run. Both sides get the cards already split, one string each, and
// both time themselves on the wall clock (counter ratio: ours over vobject's).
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

// Fills two templates per version with running numbers to make the cards, parses them once to get
// records for the write case, and has a Python script time vobject on the same text. All this
// happens on the first request for a corpus, before the clock starts. The benchmark then picks
// parsing, writing or both from its arguments and passes its card count and start time to the
// report, which sets our rate beside the stored vobject one. Each template must keep exactly three
// integer conversions, in the order name, telephone, e-mail, because one snprintf call serves them
// all.
const char* const kTemplates30[] = {
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe%d;John;Q;Dr.;Jr.\r\nFN:John Doe\r\nORG:Acme Inc.;Research\r\nTITLE:Chief\r\n"
    "TEL;TYPE=HOME:+1 555 %04d\r\nTEL;TYPE=WORK:+1 555 0101\r\nTEL;TYPE=CELL:+1 555 0102\r\n"
    "EMAIL;TYPE=INTERNET:john%d@example.com\r\nURL:http://example.com/john\r\n"
    "ADR;TYPE=HOME:;;1 Main St;Springfield;IL;62701;USA\r\nBDAY:1970-01-31\r\nNOTE:Plain note\\, with a comma\r\n"
    "END:VCARD\r\n",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:M\xC3\xBCller%d;J\xC3\xBCrgen\r\nFN:J\r\nTEL;TYPE=WORK,VOICE:030 %04d\r\n"
    "ADR;TYPE=WORK:;;Stra\xC3\x9F" "e 1;K\xC3\xB6ln;;50667;Deutschland\r\nEMAIL:j%d@example.de\r\n"
    "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\r\n"
    " AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQH/wAALCAABAAEBAREA\r\nEND:VCARD\r\n",
};
// The street name is split into two literals after \x9F because the following "e" is a hexadecimal
// digit and would otherwise be read as part of the escape. The same holds in the table above.
const char* const kTemplates21[] = {
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe%d;John;Q;Dr.;Jr.\r\nFN:John Doe\r\nORG:Acme Inc.;Research\r\nTITLE:Chief\r\n"
    "TEL;HOME:+1 555 %04d\r\nTEL;WORK:+1 555 0101\r\nTEL;CELL:+1 555 0102\r\n"
    "EMAIL;INTERNET:john%d@example.com\r\nURL:http://example.com/john\r\n"
    "ADR;HOME:;;1 Main St;Springfield;IL;62701;USA\r\nBDAY:1970-01-31\r\nNOTE:Plain note\r\n"
    "END:VCARD\r\n",
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8:M\xC3\xBCller%d;J\xC3\xBCrgen\r\nFN:J\r\nTEL;WORK;VOICE:030 %04d\r\n"
    "ADR;WORK;CHARSET=UTF-8:;;Stra\xC3\x9F" "e 1;K\xC3\xB6ln;;50667;Deutschland\r\nEMAIL;INTERNET:j%d@example.de\r\n"
    "NOTE;ENCODING=QUOTED-PRINTABLE:Line one=0D=0ALine two\r\n"
    "END:VCARD\r\n",
};

// cards and records match by index, with null for a card that gave no record. A vobject rate of 0
// means that no figure was obtained.
struct Corpus {
    std::vector<Ref<ZoData>> cards;
    std::vector<Ref<ZoDictionary>> records;
    double vobjectCardsPerSecond = 0;
};

Ref<formats::VCardParser> parserFor(int version) {
    // Any version other than 21 gets the 3.0 parser, matching how the templates and the corpus are
    // chosen.
    if (version == 21) return formats::VCardParser::initWithPhone(nullptr, nullptr);
    return Ref<formats::VCardParser>(formats::QLOSyncVCard30Parser::initWithPhone(nullptr, nullptr));
}

Corpus makeCorpus(int version) {
    Corpus k;
    const char* const* templates = version == 21 ? kTemplates21 : kTemplates30;
    std::string file;
    char buf[2048];
    for (int i = 0; i < 10000; ++i) {
        // Even numbers use the first template and odd ones the second. For i = 7 the name ends in
        // 7, the telephone number in 0007 and the address starts with j7.
        std::snprintf(buf, sizeof buf, templates[i % 2], i, i % 10000, i);
        // The file keeps the final line break that is cut from our own copy below, since the
        // script splits on END:VCARD together with that break.
        file += buf;
        std::string card(buf);
        card.resize(card.size() - 2);  // the parser wants no line break after END:VCARD
        k.cards.push_back(ZoData::dataWithBytes(card.data(), card.size()));
    }
    auto parser = parserFor(version);
    for (auto& d : k.cards) {
        auto r = parser->parseData(d);
        k.records.push_back(r ? Ref<ZoDictionary>(cast<ZoDictionary>(r->copy())) : nullptr);
    }
    // The same cards through vobject: split before its clock starts, then
    // each read and serialised, as ours are parsed and written.
    char dirName[] = "/tmp/formats_vcard_bench_XXXXXX";
    // Without a temporary folder the corpus is still usable for our own cases; just the comparison
    // rate stays 0.
    if (!::mkdtemp(dirName)) return k;
    const std::filesystem::path dir = dirName;
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before Python opens them.
    std::ofstream(dir / "cards.vcf", std::ios::binary) << file;
    // The script runs whole passes until at least one second has gone and divides by the real
    // elapsed time. With passes of 0.4 s it stops after three, at 1.2 s, and prints 30000 / 1.2 =
    // 25000. Importing vobject and splitting the text come before its clock. Opening with
    // newline='' keeps the CRLF pairs that the split relies on.
    std::ofstream(dir / "run.py") << "import sys, time, vobject\n"
                                     "text = open(sys.argv[1], encoding='utf-8', newline='').read()\n"
                                     "cards = [c + 'END:VCARD\\r\\n' for c in text.split('END:VCARD\\r\\n') if c.strip()]\n"
                                     "t = time.perf_counter()\n"
                                     "n = 0\n"
                                     "while n == 0 or time.perf_counter() - t < 1.0:\n"
                                     "    for c in cards: vobject.readOne(c).serialize()\n"
                                     "    n += len(cards)\n"
                                     "print(n / (time.perf_counter() - t))\n";
    std::string cmd = "/usr/bin/python3 '" + (dir / "run.py").string() + "' '" + (dir / "cards.vcf").string() + "'";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[128] = {0};
        // Only the first line of standard output is read. If Python or vobject is absent nothing
        // is printed there, and the rate stays 0.
        if (std::fgets(line, sizeof line, p)) k.vobjectCardsPerSecond = std::atof(line);
        ::pclose(p);
    }
    std::filesystem::remove_all(dir);
    return k;
}

Corpus& corpus(int version) {
    // The first call builds both versions, whichever is asked for, so it includes two vobject
    // runs; later calls just choose one.
    static Corpus c21 = makeCorpus(21);
    static Corpus c30 = makeCorpus(30);
    return version == 21 ? c21 : c30;
}

using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, int version, std::size_t cards, Clock::time_point began) {
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const double ours = seconds > 0 ? static_cast<double>(cards) / seconds : 0;
    // The corpus already exists by now, so this is a plain lookup.
    const double theirs = corpus(version).vobjectCardsPerSecond;
    state.SetItemsProcessed(static_cast<int64_t>(cards));
    state.counters["cards_per_s"] = ours;
    state.counters["vobject_cards_per_s"] = theirs;
    // Only the parse-and-write case does what vobject does.
    if (state.range(1)) state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

// Argument: the version (21, 30), and whether to parse (bit 1) and write
// (bit 2); both is what vobject is timed on.
void BM_VCard(benchmark::State& state) {
    const int version = static_cast<int>(state.range(0));
    // A non-zero second argument wins over the third: {21, 1, 0} gives 3, while {21, 0, 2} gives
    // 2, writing alone.
    const int what = static_cast<int>(state.range(1) ? 3 : state.range(2));
    // Must precede reading the clock, as the first call takes seconds.
    auto& c = corpus(version);
    auto parser = parserFor(version);
    state.SetLabel(std::string(version == 21 ? "2.1 " : "3.0 ") + (what == 3 ? "parse+write" : what == 1 ? "parse" : "write"));
    std::size_t n = 0;
    const auto began = Clock::now();
    for (auto _ : state) {
        if (what == 3) {
            for (auto& d : c.cards) {
                Ref<ZoDictionary> kept = parser->parseData(d);
                benchmark::DoNotOptimize(parser->dumpDataFromObject(kept).get());
            }
        } else if (what == 1) {
            for (auto& d : c.cards) benchmark::DoNotOptimize(parser->parseData(d).get());
        } else {
            for (auto& r : c.records) benchmark::DoNotOptimize(parser->dumpDataFromObject(r).get());
        }
        // Serves the write case too, because records has one entry per card.
        n += c.cards.size();
    }
    report(state, version, n, began);
}
// {version, parse and write together, the part alone (1 parse, 2 write)}
BENCHMARK(BM_VCard)
    ->Args({21, 1, 0})->Args({21, 0, 1})->Args({21, 0, 2})
    ->Args({30, 1, 0})->Args({30, 0, 1})->Args({30, 0, 2})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
