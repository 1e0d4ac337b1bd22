// The key/value store's writes (one transaction) and reads, beside the same
// work done with Python's sqlite3 module on the same table in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/QLOSQLDB.hpp"
#include "zo/ZoString.hpp"

using namespace zo;
using namespace base;

namespace {

constexpr int kKeys = 2000;
constexpr int kValueBytes = 256;

// One folder of this run's own, removed when the run ends.
struct RunFolder {
    std::filesystem::path path;
    RunFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer. If it
        // fails, path stays empty and the destructor removes nothing.
        std::string pattern = (std::filesystem::temp_directory_path() / "qlo_sqldb_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~RunFolder() {
        // The error_code overload reports failure without throwing for it, which matters in a
        // destructor that runs at program exit.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

std::string tempFile(const char* name) {
    // Created at the first call and shared by the later ones; as a static it lives until the
    // program exits, so files stay in place between benchmarks.
    static RunFolder folder;
    auto p = folder.path / name;
    // The library may call a benchmark function several times while it settles the iteration
    // count. Removing the file gives each call an empty database instead of the previous call's
    // rows.
    std::filesystem::remove(p);
    return p.string();
}

std::vector<Ref<ZoString>> keys() {
    std::vector<Ref<ZoString>> out;
    for (int i = 0; i < kKeys; ++i) out.push_back(ZoString::stringWithFormat("record-%06d", i));
    return out;
}

void BM_QLOSQLDB_WritesInOneTransaction(benchmark::State& state) {
    const auto ks = keys();
    Ref<ZoData> value = ZoMutableData::dataWithLength(kValueBytes);
    const std::string file = tempFile("write.db");
    Ref<QLOSQLDB> db = QLOSQLDB::initWithFilename(ZoStr(file));
    if (!db->open()) state.SkipWithError("open failed");
    for (auto _ : state) {
        db->beginTransaction();
        // The keys are the same in each iteration, so only the first one writes into an empty
        // table; later ones write keys that already exist.
        for (auto& k : ks) db->setData(value, k);
        if (!db->endTransaction()) state.SkipWithError("commit failed");
    }
    db->close();
    // kIsRate divides the total by the elapsed time: 10 iterations of 2000 keys make 20000 writes,
    // which over 0.5 seconds show as 40000 per second.
    state.counters["writes_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kKeys, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QLOSQLDB_WritesInOneTransaction)->Unit(benchmark::kMillisecond);

void BM_QLOSQLDB_Reads(benchmark::State& state) {
    const auto ks = keys();
    Ref<ZoData> value = ZoMutableData::dataWithLength(kValueBytes);
    const std::string file = tempFile("read.db");
    Ref<QLOSQLDB> db = QLOSQLDB::initWithFilename(ZoStr(file));
    if (!db->open()) state.SkipWithError("open failed");
    // The table is filled before the timed loop, so each key that is read has a row and the writes
    // are not counted.
    db->beginTransaction();
    for (auto& k : ks) db->setData(value, k);
    db->endTransaction();
    for (auto _ : state) {
        for (auto& k : ks) benchmark::DoNotOptimize(db->dataForKey(k));
    }
    db->close();
    state.counters["reads_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kKeys, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QLOSQLDB_Reads)->Unit(benchmark::kMillisecond);

// Python's sqlite3 on the same schema, the same pragmas and statements; it
// times itself and prints its rates.
void BM_Python_sqlite3(benchmark::State& state) {
    const std::string file = tempFile("python.db");
    // The C++ constants are spliced into the text, giving "n, size, rounds = 2000, 256, 20", so
    // both sides use the same key count and value size.
    const std::string script =
        "import sqlite3, sys, time\n"
        "n, size, rounds = " + std::to_string(kKeys) + ", " + std::to_string(kValueBytes) + ", 20\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('CREATE TABLE kvstore (key TEXT UNIQUE PRIMARY KEY, value BLOB)')\n"
        "c.execute('PRAGMA synchronous = OFF;')\n"
        "keys = ['record-%06d' % i for i in range(n)]\n"
        "value = bytes(size)\n"
        "t = time.perf_counter()\n"
        "for _ in range(rounds):\n"
        "    c.execute('BEGIN')\n"
        "    for k in keys: c.execute('INSERT OR REPLACE INTO kvstore (key, value) VALUES (?, ?)', (k, value))\n"
        "    c.execute('COMMIT')\n"
        "w = n * rounds / (time.perf_counter() - t)\n"
        "t = time.perf_counter()\n"
        "for _ in range(rounds):\n"
        "    for k in keys: c.execute('SELECT value FROM kvstore WHERE key = ?', (k,)).fetchone()\n"
        "r = n * rounds / (time.perf_counter() - t)\n"
        "print(w, r)\n";
    const std::string scriptFile = tempFile("bench.py");
    if (FILE* f = std::fopen(scriptFile.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    double writes = 0, reads = 0;
    for (auto _ : state) {
        // The script's CREATE TABLE has no IF NOT EXISTS and would fail on a file left by an
        // earlier pass.
        std::filesystem::remove(file);
        const std::string cmd = "/usr/bin/python3 " + scriptFile + " " + file;
        FILE* p = ::popen(cmd.c_str(), "r");
        // The script prints the write rate and then the read rate. Getting fewer than two numbers
        // covers both a missing interpreter and a script that stopped early.
        if (!p || std::fscanf(p, "%lf %lf", &writes, &reads) != 2) state.SkipWithError("python3 failed");
        if (p) ::pclose(p);
    }
    state.counters["writes_per_second"] = writes;
    state.counters["reads_per_second"] = reads;
}
// One iteration is enough, as the script does 20 rounds and times itself. The time shown for this
// benchmark also includes starting the interpreter; the counters do not.
BENCHMARK(BM_Python_sqlite3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
