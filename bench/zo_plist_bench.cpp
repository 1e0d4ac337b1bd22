// Binary and XML property lists: encoding and decoding a 1 MB mixed
// document and one ten times larger, beside Python's plistlib doing the same
// to the same document in the same run (counters python_ms: plistlib's time
// per operation; speedup: plistlib's time over ours). Both sides are timed
// in CPU time of their own process: on a shared, loaded machine wall time
// mostly measures the wait for a core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "zo/Zo.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

namespace {

// About 1 MB (scale 1) as a binary property list: records of texts (some not
// ASCII), integers, reals, booleans, dates, data, arrays and nested
// dictionaries.
Ref<ZoObject> makeDocument(int scale) {
    auto records = ZoMutableArray::array();
    // The index alone picks each value, so every run builds the same document and figures can be
    // compared between runs. Scale 10 gives 62000 records.
    for (int i = 0; i < 6200 * scale; ++i) {
        auto r = ZoMutableDictionary::dictionary();
        // Every third record, starting at 0, gets the accented name, so both ASCII and non-ASCII
        // texts are coded: i = 3 gives the accented form, i = 4 gives "Contact 4".
        r->setObject(ZoString::stringWithFormat(i % 3 ? "Contact %d" : "Jos\xc3\xa9 Ara\xc3\xbajo %d", i), "name");
        // The LL suffix makes the product 64-bit; i = 3 already gives 3000000021, beyond a 32-bit
        // int.
        r->setObject(ZoNumber::numberWithLongLong(1000000007LL * i), "id");
        r->setObject(ZoNumber::numberWithDouble(i / 7.0), "score");
        r->setObject(ZoNumber::numberWithBool(i % 2 == 0), "flag");
        r->setObject(ZoDate::dateWithTimeIntervalSinceReferenceDate(86400.0 * i), "created");
        // 64 equal bytes holding i modulo 256, so record 257 repeats the blob of record 1.
        std::string blob(64, static_cast<char>(i));
        r->setObject(ZoData::dataWithBytes(blob.data(), blob.size()), "blob");
        // The first two tags are the same in every record and the third takes one of 50 values, so
        // the document holds many repeated texts beside unique ones such as the street.
        r->setObject(ZoArray::arrayWithObjects({ZoStr("work"), ZoStr("home"), ZoString::stringWithFormat("tag%d", i % 50)}),
                     "tags");
        r->setObject(ZoDictionary::dictionaryWithPairs({{ZoStr("street"), ZoString::stringWithFormat("%d Rua das Flores", i)},
                                                        {ZoStr("zip"), ZoNumber::numberWithInt(10000 + i)}}),
                     "address");
        records->addObject(r);
    }
    return Ref<ZoObject>(ZoDictionary::dictionaryWithPairs({{ZoStr("records"), records}, {ZoStr("version"), ZoNumber::numberWithInt(2)}}));
}

// Built on first use and kept per scale, so encode, decode and the Python side all work on the
// same object and its making stays out of the timed loops.
Ref<ZoObject> document(int scale) {
    static std::map<int, Ref<ZoObject>> docs;
    auto& doc = docs[scale];
    if (!doc) doc = makeDocument(scale);
    return doc;
}

// Seconds per operation that plistlib needs, by job name, for a document.
const std::map<std::string, double>& pythonTimes(int scale) {
    // References into a std::map stay valid when other scales are added, so the returned reference
    // can be held. The benchmark library may call one benchmark several times while it settles the
    // iteration count; the cache keeps Python from running again each time.
    static std::map<int, std::map<std::string, double>> all;
    auto found = all.find(scale);
    if (found != all.end()) return found->second;
    auto& times = all[scale];
    times = [scale] {
        std::map<std::string, double> out;
        char path[] = "/tmp/zo_plist_bench_XXXXXX";
        int fd = mkstemp(path);
        // An empty result is cached too, and run() then reports both counters as 0.
        if (fd < 0) return out;
        // Only the unique name is needed; writeToFile fills the file by path.
        close(fd);
        auto data = ZoPropertyListSerialization::dataWithPropertyList(document(scale), ZoPropertyListBinaryFormat_v1_0);
        if (!data || !data->writeToFile(ZoStr(path), false)) return out;
        // Each job repeats for at least 3 calls and 1 second of CPU time, then prints a line such
        // as "encode_binary 0.05". These names are the keys that run() looks up, so they must
        // match the job strings passed by the BM_ functions.
        std::string script =
            "import plistlib, sys, time\n"
            "doc = plistlib.load(open(sys.argv[1], 'rb'))\n"
            "for name, fmt in (('binary', plistlib.FMT_BINARY), ('xml', plistlib.FMT_XML)):\n"
            "    blob = plistlib.dumps(doc, fmt=fmt)\n"
            "    for job, fn in (('encode', lambda: plistlib.dumps(doc, fmt=fmt)), ('decode', lambda: plistlib.loads(blob))):\n"
            "        n, start = 0, time.process_time()\n"
            "        while n < 3 or time.process_time() - start < 1.0:\n"
            "            fn(); n += 1\n"
            "        print(job + '_' + name, (time.process_time() - start) / n)\n";
        // The quoted 'PYEOF' stops the shell from expanding anything in the script, and the outer
        // double quotes pass it to -c as one argument. The path after it becomes sys.argv[1].
        std::string cmd = "/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + script + "PYEOF\n)\" " + path;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char job[64];
            double secs;
            while (std::fscanf(p, "%63s %lf", job, &secs) == 2) out[job] = secs;
            pclose(p);
        }
        std::remove(path);
        return out;
    }();
    return times;
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The body is a template parameter, so the timed loop calls it directly without the cost of a
// std::function.
template <class F>
void run(benchmark::State& state, int scale, const char* job, std::size_t bytes, F&& body) {
    double start = cpuSeconds();
    for (auto _ : state) body();
    // CPU time of this process over the iterations done, read before pythonTimes() so that neither
    // its waiting nor its file writing is counted.
    double ours = (cpuSeconds() - start) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    const auto& times = pythonTimes(scale);
    auto it = times.find(job);
    // 0 stands for a job without a Python figure. With 0.05 s for Python and 0.005 s for ours,
    // python_ms is 50 and speedup is 10.
    double py = it == times.end() ? 0 : it->second;
    state.counters["python_ms"] = py * 1000;
    state.counters["speedup"] = py > 0 && ours > 0 ? py / ours : 0;
}

void encode(benchmark::State& state, ZoPropertyListFormat format, const char* job, int scale = 1) {
    auto doc = document(scale);
    // Encoded once outside the timing, only to learn the output size for the bytes-per-second
    // figure.
    auto once = ZoPropertyListSerialization::dataWithPropertyList(doc, format);
    run(state, scale, job, once->length(), [&] {
        benchmark::DoNotOptimize(ZoPropertyListSerialization::dataWithPropertyList(doc, format));
    });
}

void decode(benchmark::State& state, ZoPropertyListFormat format, const char* job, int scale = 1) {
    auto data = ZoPropertyListSerialization::dataWithPropertyList(document(scale), format);
    run(state, scale, job, data->length(), [&] {
        // The decoded tree is a temporary, so its release at the end of the statement is part of
        // the measured time.
        benchmark::DoNotOptimize(ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable));
    });
}

void BM_EncodeBinary(benchmark::State& s) { encode(s, ZoPropertyListBinaryFormat_v1_0, "encode_binary"); }
void BM_DecodeBinary(benchmark::State& s) { decode(s, ZoPropertyListBinaryFormat_v1_0, "decode_binary"); }
void BM_EncodeXML(benchmark::State& s) { encode(s, ZoPropertyListXMLFormat_v1_0, "encode_xml"); }
void BM_DecodeXML(benchmark::State& s) { decode(s, ZoPropertyListXMLFormat_v1_0, "decode_xml"); }
// The 10x variants reuse the job names; the scale passed along selects the Python figures for the
// larger document.
void BM_EncodeBinary10x(benchmark::State& s) { encode(s, ZoPropertyListBinaryFormat_v1_0, "encode_binary", 10); }
void BM_DecodeBinary10x(benchmark::State& s) { decode(s, ZoPropertyListBinaryFormat_v1_0, "decode_binary", 10); }
void BM_EncodeXML10x(benchmark::State& s) { encode(s, ZoPropertyListXMLFormat_v1_0, "encode_xml", 10); }
void BM_DecodeXML10x(benchmark::State& s) { decode(s, ZoPropertyListXMLFormat_v1_0, "decode_xml", 10); }
BENCHMARK(BM_EncodeBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBinary10x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBinary10x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeXML10x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeXML10x)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
