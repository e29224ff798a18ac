// micro.cpp - Google Benchmark microbenchmarks: MB/s of input (the UTF-8 size
// of the file) for each stage of the rewriters' pipeline, over the page
// allocator as in json-pretty and json-compact.
//
//   json-micro [benchmark flags] [FILE...]
//
// Without FILE arguments the inputs are twitter.json, canada.json and
// citm_catalog.json of the bench corpus, plus "corpus": all its files, one
// after another, as one set. With FILE arguments each named file is a set of
// its own. The corpus folder is $JSON_BENCH_CORPUS when set, else the build's
// JSON_EXTRA_CORPUS/bench when the build names one, else the generated test
// documents (bench/generate.py documents) of the build.
//
// The stages are the rows of STAGES below; a benchmark's name is stage/set.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/json_internal.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tools/text.h"
#include "tools/tool.h"

namespace {

// One input file and what the stages need of it, made once on first use.
struct Document {
    std::string path;
    std::vector<char> bytes;  // the file's bytes and a NUL
    uint32_t size = 0;        // the file's bytes, without the NUL
    char16_t* wide = nullptr;
    uint32_t wideUnits = 0;  // with the NUL
    JSON_VALUE* root = nullptr;
    char16_t* built[2] = {nullptr, nullptr};  // compact, pretty
    uint32_t builtUnits[2] = {0, 0};          // without the NUL
    // Blocks the stages write into, taken and touched once beforehand.
    std::vector<char16_t> decoded;  // wideUnits
    char16_t* written[2] = {nullptr, nullptr};
    std::vector<char> encoded;   // the UTF-8 of the pretty text, with the NUL
    JSON_VALUE* tree = nullptr;  // what parse makes and free releases
    bool prepared = false;
    bool failed = false;
    std::string error;
};

struct Set {
    std::string name;
    std::vector<Document*> documents;
    uint64_t bytes = 0;
};

std::vector<std::unique_ptr<Document>> documents;
std::vector<std::unique_ptr<Set>> sets;

constexpr uint32_t FLAGS[2] = {0, JSON_BUILD_PRETTY};
constexpr int COMPACT = 0, PRETTY = 1;

bool ReadDocument(Document* document) {
    std::ifstream in(document->path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    std::streamoff length = in.tellg();
    if (length < 0 || length >= 0xFFFFFFFF) return false;
    uint32_t size = uint32_t(length);
    document->bytes.resize(size_t(size) + 1);
    in.seekg(0);
    if (!in.read(document->bytes.data(), std::streamsize(size))) return false;
    document->bytes[size] = '\0';
    document->size = size;
    return true;
}

// Decodes, parses and builds both layouts once, and takes the blocks, so that
// each stage can start from its own input.
bool Prepare(Document* document) {
    if (document->prepared) return !document->failed;
    document->prepared = true;
    document->failed = true;
    if (!Utf8Decode(document->bytes.data(), &document->wide)) {
        document->error = "decoding failed: " + document->path;
        return false;
    }
    document->wideUnits = WideLength(document->wide) + 1;
    document->decoded.resize(document->wideUnits);
    JSON_RESULT result = JsonParse(document->wide, &document->root);
    if (result < 0) {
        document->error = std::string("parse failed (") + JsonErrorName(result) + "): " + document->path;
        return false;
    }
    for (int layout : {COMPACT, PRETTY}) {
        if (JsonBuild(document->root, FLAGS[layout], &document->built[layout]) < 0) {
            document->error = "build failed: " + document->path;
            return false;
        }
        document->builtUnits[layout] = WideLength(document->built[layout]);
        document->written[layout] = static_cast<char16_t*>(MemAlloc((document->builtUnits[layout] + 1) * 2));
        if (document->written[layout] == nullptr) {
            document->error = "no block for the text: " + document->path;
            return false;
        }
        JsonWrite(document->written[layout], document->root, FLAGS[layout], 0);  // touches the pages once
    }
    document->encoded.resize(PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, document->built[PRETTY],
                                                     document->builtUnits[PRETTY] + 1, nullptr, 0));
    document->failed = false;
    return true;
}

// ---------------------------------------------------------------- stages

// One stage on one document: `run` is timed, `before` and `after` are not
// (null: nothing). `run` returns false when the stage failed.
struct STAGE {
    const char* name;
    int layout;
    void (*before)(Document* document, int layout);
    bool (*run)(Document* document, int layout);
    void (*after)(Document* document, int layout);
};

bool StageDecode(Document* document, int) {
    char16_t* wide = nullptr;
    bool ok = Utf8Decode(document->bytes.data(), &wide);
    MemFreeAt(&wide);
    return ok;
}

bool StageDecodeMeasure(Document* document, int) {
    uint32_t units = PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, PLATFORM_MB_ERR_INVALID_CHARS,
                                             document->bytes.data(), document->size + 1, nullptr, 0);
    benchmark::DoNotOptimize(units);
    return units != 0;
}

bool StageDecodeConvert(Document* document, int) {
    uint32_t units = PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, PLATFORM_MB_ERR_INVALID_CHARS,
                                             document->bytes.data(), document->size + 1,
                                             document->decoded.data(), document->wideUnits);
    benchmark::ClobberMemory();
    return units != 0;
}

bool StageParse(Document* document, int) {
    return JsonParse(document->wide, &document->tree) >= 0;
}

void StageParseUntimed(Document* document, int) {
    JsonParse(document->wide, &document->tree);
}

bool StageFree(Document* document, int) {
    JsonFree(&document->tree);
    return true;
}

void StageFreeUntimed(Document* document, int) {
    JsonFree(&document->tree);
}

bool StageMeasure(Document* document, int layout) {
    uint32_t units = JsonMeasure(document->root, FLAGS[layout], 0);
    benchmark::DoNotOptimize(units);
    return units == document->builtUnits[layout];
}

bool StageWrite(Document* document, int layout) {
    char16_t* end = JsonWrite(document->written[layout], document->root, FLAGS[layout], 0);
    benchmark::ClobberMemory();
    return end == document->written[layout] + document->builtUnits[layout];
}

bool StageBuild(Document* document, int layout) {
    char16_t* text = nullptr;
    bool ok = JsonBuild(document->root, FLAGS[layout], &text) >= 0;
    MemFreeAt(&text);
    return ok;
}

bool StageEncode(Document* document, int layout) {
    char* bytes = nullptr;
    bool ok = Utf8Encode(document->built[layout], document->builtUnits[layout], &bytes, nullptr);
    MemFreeAt(&bytes);
    return ok;
}

bool StageEncodeMeasure(Document* document, int) {
    uint32_t size = PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, document->built[PRETTY],
                                            document->builtUnits[PRETTY] + 1, nullptr, 0);
    benchmark::DoNotOptimize(size);
    return size == document->encoded.size();
}

bool StageEncodeConvert(Document* document, int) {
    uint32_t size = PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, document->built[PRETTY],
                                            document->builtUnits[PRETTY] + 1, document->encoded.data(),
                                            uint32_t(document->encoded.size()));
    benchmark::ClobberMemory();
    return size == document->encoded.size();
}

// json-check without I/O: decode, parse, release.
bool StagePipelineCheck(Document* document, int) {
    char16_t* wide = nullptr;
    JSON_VALUE* root = nullptr;
    bool ok = Utf8Decode(document->bytes.data(), &wide) && JsonParse(wide, &root) >= 0;
    JsonFree(&root);
    MemFreeAt(&wide);
    return ok;
}

// A rewriter without I/O: decode, parse, build, encode, release.
bool StagePipelineRewrite(Document* document, int layout) {
    char16_t* wide = nullptr;
    JSON_VALUE* root = nullptr;
    char16_t* built = nullptr;
    uint32_t units = 0;
    char* output = nullptr;
    bool ok = Utf8Decode(document->bytes.data(), &wide) && JsonParse(wide, &root) >= 0 &&
              JsonBuildCounted(root, FLAGS[layout], &built, &units) >= 0 &&
              Utf8Encode(built, units, &output, nullptr);
    MemFreeAt(&output);
    MemFreeAt(&built);
    JsonFree(&root);
    MemFreeAt(&wide);
    return ok;
}

const STAGE STAGES[] = {
    // Utf8Decode: measure, allocate, convert (as ToolLoad); then its two passes alone
    {"decode", COMPACT, nullptr, StageDecode, nullptr},
    {"decode.measure", COMPACT, nullptr, StageDecodeMeasure, nullptr},
    {"decode.convert", COMPACT, nullptr, StageDecodeConvert, nullptr},
    // JsonParse, and JsonFree of its tree; the other half of each untimed
    {"parse", COMPACT, nullptr, StageParse, StageFreeUntimed},
    {"free", COMPACT, StageParseUntimed, StageFree, nullptr},
    // JsonMeasure and JsonWrite alone, then JsonBuild: measure, allocate, write, release
    {"measure.compact", COMPACT, nullptr, StageMeasure, nullptr},
    {"measure.pretty", PRETTY, nullptr, StageMeasure, nullptr},
    {"write.compact", COMPACT, nullptr, StageWrite, nullptr},
    {"write.pretty", PRETTY, nullptr, StageWrite, nullptr},
    {"build.compact", COMPACT, nullptr, StageBuild, nullptr},
    {"build.pretty", PRETTY, nullptr, StageBuild, nullptr},
    // Utf8Encode of the built text, release included; then its two passes alone
    {"encode.compact", COMPACT, nullptr, StageEncode, nullptr},
    {"encode.pretty", PRETTY, nullptr, StageEncode, nullptr},
    {"encode.measure", PRETTY, nullptr, StageEncodeMeasure, nullptr},
    {"encode.convert", PRETTY, nullptr, StageEncodeConvert, nullptr},
    // a program's work without its I/O
    {"pipeline.check", COMPACT, nullptr, StagePipelineCheck, nullptr},
    {"pipeline.compact", COMPACT, nullptr, StagePipelineRewrite, nullptr},
    {"pipeline.pretty", PRETTY, nullptr, StagePipelineRewrite, nullptr},
};

// A pass of `step` (may be null) over the set's documents.
void Each(const Set* set, const STAGE* stage, void (*step)(Document*, int)) {
    if (step == nullptr) return;
    for (Document* document : set->documents)
        step(document, stage->layout);
}

// bytes_per_second counts 2^20-byte MiB; the "MB" rate counts 10^6 bytes, as
// bench/run does. Both over CPU time (shared machines disturb it least).
void RunStage(benchmark::State& state, const STAGE* stage, const Set* set) {
    for (Document* document : set->documents) {
        if (!Prepare(document)) {
            state.SkipWithError(document->error.c_str());
            return;
        }
    }
    for (auto _ : state) {
        if (stage->before != nullptr) {
            state.PauseTiming();
            Each(set, stage, stage->before);
            state.ResumeTiming();
        }
        for (Document* document : set->documents) {
            if (!stage->run(document, stage->layout))
                state.SkipWithError((document->path + " failed").c_str());
        }
        if (stage->after != nullptr) {
            state.PauseTiming();
            Each(set, stage, stage->after);
            state.ResumeTiming();
        }
    }
    int64_t bytes = int64_t(state.iterations()) * int64_t(set->bytes);
    state.SetBytesProcessed(bytes);
    state.counters["MB"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- inputs

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) name.resize(name.size() - 5);
    return name;
}

Document* AddDocument(const std::string& path) {
    auto document = std::make_unique<Document>();
    document->path = path;
    if (!ReadDocument(document.get())) {
        fprintf(stderr, "json-micro: cannot read %s\n", path.c_str());
        return nullptr;
    }
    documents.push_back(std::move(document));
    return documents.back().get();
}

void AddSet(const std::string& name, const std::vector<Document*>& members) {
    auto set = std::make_unique<Set>();
    set->name = name;
    set->documents = members;
    for (Document* document : members)
        set->bytes += document->size;
    sets.push_back(std::move(set));
}

std::vector<std::string> CorpusFiles(const std::string& folder) {
    std::vector<std::string> files;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return files;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
            files.push_back(folder + "/" + name);
    }
    closedir(directory);
    std::sort(files.begin(), files.end());
    return files;
}

bool LoadInputs(int count, char** arguments) {
    if (count > 1) {
        for (int i = 1; i < count; i++) {
            Document* document = AddDocument(arguments[i]);
            if (document == nullptr) return false;
            AddSet(BaseName(arguments[i]), {document});
        }
        return true;
    }
    const char* overridden = getenv("JSON_BENCH_CORPUS");
    std::string folder = overridden != nullptr && *overridden != '\0' ? overridden : JSON_BENCH_CORPUS_DIR;
    std::vector<std::string> files = CorpusFiles(folder);
    if (files.empty()) {
        fprintf(stderr, "json-micro: no .json files in %s (set JSON_BENCH_CORPUS)\n", folder.c_str());
        return false;
    }
    std::vector<Document*> all;
    for (const std::string& file : files) {
        Document* document = AddDocument(file);
        if (document == nullptr) return false;
        all.push_back(document);
    }
    for (const char* wanted : {"twitter", "canada", "citm_catalog"}) {
        for (Document* document : all) {
            if (BaseName(document->path) == wanted) AddSet(wanted, {document});
        }
    }
    AddSet("corpus", all);
    return true;
}

void RegisterAll() {
    for (const STAGE& stage : STAGES) {
        for (const auto& set : sets) {
            const STAGE* chosen = &stage;
            const Set* pointer = set.get();
            benchmark::RegisterBenchmark((std::string(stage.name) + "/" + set->name).c_str(),
                                         [=](benchmark::State& state) { RunStage(state, chosen, pointer); })
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int count, char** arguments) {
    PlatformStackReserve(TOOL_STACK_BYTES);
    benchmark::Initialize(&count, arguments);  // leaves the FILE arguments
    if (!LoadInputs(count, arguments)) return 1;
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& document : documents) {
        for (int layout : {COMPACT, PRETTY}) {
            MemFreeAt(&document->written[layout]);
            MemFreeAt(&document->built[layout]);
        }
        JsonFree(&document->tree);
        JsonFree(&document->root);
        MemFreeAt(&document->wide);
    }
    return 0;
}
