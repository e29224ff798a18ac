// micro.cpp - Google Benchmark microbenchmarks: MB/s of input (the UTF-8 size
// of the file) for each stage of the rewriters' pipeline, over the page
// allocator as in json-pretty and json-compact.
//
//   json-micro [benchmark flags] [FILE...]
//
// Without FILE arguments the inputs are twitter.json, canada.json and
// citm_catalog.json of the bench corpus, plus "corpus": all its files, one
// after another, as one set. With FILE arguments each named file is a set of
// its own. The corpus folder is the build's JSON_CORPUS_DIR/bench, or
// $JSON_BENCH_CORPUS when set.
//
// Stages (benchmark names are stage/set):
//   decode               Utf8Decode: measure, allocate, convert (as ToolLoad)
//   decode.measure       PlatformMultiByteToWide counting only
//   decode.convert       PlatformMultiByteToWide into a block taken beforehand
//   parse                JsonParse (the release of the tree is not timed)
//   measure.compact/pretty  JsonMeasure of the whole tree
//   write.compact/pretty    JsonWrite into a block taken beforehand
//   build.compact/pretty    JsonBuild: measure, allocate, write, release
//   encode.compact/pretty   Utf8Encode of the built text, release included
//   encode.measure/convert  PlatformWideToMultiByte of the pretty text
//   free                 JsonFree of the tree (the parse is not timed)
//   pipeline.check       decode, parse, release: json-check without I/O
//   pipeline.compact/pretty  decode, parse, build, encode, release: a rewriter
//                            without I/O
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
#include "tools/file.h"
#include "tools/text.h"
#include "tools/tool.h"

#ifndef JSON_BENCH_CORPUS_DIR
#define JSON_BENCH_CORPUS_DIR "../shared/corpus/bench"
#endif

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
const char* const LAYOUT[2] = {"compact", "pretty"};

bool ReadDocument(Document* document) {
    uint32_t size = 0;
    if (!FileGetSize(document->path.c_str(), &size)) return false;
    document->bytes.resize(size_t(size) + 1);
    std::ifstream in(document->path, std::ios::binary);
    if (!in.read(document->bytes.data(), std::streamsize(size))) return false;
    document->bytes[size] = '\0';
    document->size = size;
    return true;
}

// Decodes, parses and builds both layouts once, so that each stage can start
// from its own input.
bool Prepare(Document* document) {
    if (document->prepared) return !document->failed;
    document->prepared = true;
    document->failed = true;
    if (!Utf8Decode(document->bytes.data(), &document->wide)) {
        document->error = "decoding failed: " + document->path;
        return false;
    }
    document->wideUnits = WideLength(document->wide) + 1;
    JSON_RESULT result = JsonParse(document->wide, &document->root);
    if (result < 0) {
        document->error = std::string("parse failed (") + JsonErrorName(result) + "): " + document->path;
        return false;
    }
    for (int layout = 0; layout < 2; layout++) {
        if (JsonBuild(document->root, FLAGS[layout], &document->built[layout]) < 0) {
            document->error = "build failed: " + document->path;
            return false;
        }
        document->builtUnits[layout] = WideLength(document->built[layout]);
    }
    document->failed = false;
    return true;
}

bool PrepareSet(benchmark::State& state, const Set* set) {
    for (Document* document : set->documents) {
        if (!Prepare(document)) {
            state.SkipWithError(document->error.c_str());
            return false;
        }
    }
    return true;
}

// bytes_per_second counts 2^20-byte MiB; the "MB" rate counts 10^6 bytes, as
// bench/run does. Both over CPU time (shared machines disturb it least).
void Finish(benchmark::State& state, const Set* set) {
    int64_t bytes = int64_t(state.iterations()) * int64_t(set->bytes);
    state.SetBytesProcessed(bytes);
    state.counters["MB"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- stages

void Decode(benchmark::State& state, const Set* set) {
    if (!PrepareSet(state, set)) return;
    for (auto _ : state) {
        for (Document* document : set->documents) {
            char16_t* wide = nullptr;
            if (!Utf8Decode(document->bytes.data(), &wide)) state.SkipWithError("decoding failed");
            benchmark::DoNotOptimize(wide);
            MemFreeAt(&wide);
        }
    }
    Finish(state, set);
}

void DecodeMeasure(benchmark::State& state, const Set* set) {
    if (!PrepareSet(state, set)) return;
    for (auto _ : state) {
        for (Document* document : set->documents) {
            uint32_t units = PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, PLATFORM_MB_ERR_INVALID_CHARS,
                                                     document->bytes.data(), document->size + 1, nullptr, 0);
            benchmark::DoNotOptimize(units);
        }
    }
    Finish(state, set);
}

void DecodeConvert(benchmark::State& state, const Set* set) {
    if (!PrepareSet(state, set)) return;
    std::vector<std::vector<char16_t>> blocks;
    for (Document* document : set->documents)
        blocks.emplace_back(document->wideUnits);
    for (auto _ : state) {
        for (size_t i = 0; i < set->documents.size(); i++) {
            Document* document = set->documents[i];
            uint32_t units = PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, PLATFORM_MB_ERR_INVALID_CHARS,
                                                     document->bytes.data(), document->size + 1,
                                                     blocks[i].data(), document->wideUnits);
            benchmark::DoNotOptimize(units);
            benchmark::ClobberMemory();
        }
    }
    Finish(state, set);
}

void Parse(benchmark::State& state, const Set* set) {
    if (!PrepareSet(state, set)) return;
    std::vector<JSON_VALUE*> roots(set->documents.size(), nullptr);
    for (auto _ : state) {
        for (size_t i = 0; i < set->documents.size(); i++) {
            if (JsonParse(set->documents[i]->wide, &roots[i]) < 0) state.SkipWithError("parse failed");
        }
        state.PauseTiming();
        for (JSON_VALUE*& root : roots)
            JsonFree(&root);
        state.ResumeTiming();
    }
    Finish(state, set);
}

void Free(benchmark::State& state, const Set* set) {
    if (!PrepareSet(state, set)) return;
    std::vector<JSON_VALUE*> roots(set->documents.size(), nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < set->documents.size(); i++) {
            if (JsonParse(set->documents[i]->wide, &roots[i]) < 0) state.SkipWithError("parse failed");
        }
        state.ResumeTiming();
        for (JSON_VALUE*& root : roots)
            JsonFree(&root);
    }
    Finish(state, set);
}

void Measure(benchmark::State& state, const Set* set, int layout) {
    if (!PrepareSet(state, set)) return;
    for (auto _ : state) {
        for (Document* document : set->documents) {
            uint32_t units = JsonMeasure(document->root, FLAGS[layout], 0);
            benchmark::DoNotOptimize(units);
        }
    }
    Finish(state, set);
}

void Write(benchmark::State& state, const Set* set, int layout) {
    if (!PrepareSet(state, set)) return;
    std::vector<char16_t*> blocks;
    for (Document* document : set->documents) {
        auto* block = static_cast<char16_t*>(MemAlloc((document->builtUnits[layout] + 1) * 2));
        if (block == nullptr) {
            state.SkipWithError("no block for the text");
            for (char16_t*& taken : blocks)
                MemFreeAt(&taken);
            return;
        }
        JsonWrite(block, document->root, FLAGS[layout], 0);  // touches the pages once
        blocks.push_back(block);
    }
    for (auto _ : state) {
        for (size_t i = 0; i < set->documents.size(); i++) {
            char16_t* end = JsonWrite(blocks[i], set->documents[i]->root, FLAGS[layout], 0);
            benchmark::DoNotOptimize(end);
            benchmark::ClobberMemory();
        }
    }
    for (char16_t*& block : blocks)
        MemFreeAt(&block);
    Finish(state, set);
}

void Build(benchmark::State& state, const Set* set, int layout) {
    if (!PrepareSet(state, set)) return;
    for (auto _ : state) {
        for (Document* document : set->documents) {
            char16_t* text = nullptr;
            if (JsonBuild(document->root, FLAGS[layout], &text) < 0) state.SkipWithError("build failed");
            benchmark::DoNotOptimize(text);
            MemFreeAt(&text);
        }
    }
    Finish(state, set);
}

void Encode(benchmark::State& state, const Set* set, int layout) {
    if (!PrepareSet(state, set)) return;
    for (auto _ : state) {
        for (Document* document : set->documents) {
            char* bytes = nullptr;
            if (!Utf8Encode(document->built[layout], &bytes, nullptr)) state.SkipWithError("encoding failed");
            benchmark::DoNotOptimize(bytes);
            MemFreeAt(&bytes);
        }
    }
    Finish(state, set);
}

void EncodeMeasure(benchmark::State& state, const Set* set) {
    if (!PrepareSet(state, set)) return;
    for (auto _ : state) {
        for (Document* document : set->documents) {
            uint32_t size = PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, document->built[1],
                                                    document->builtUnits[1] + 1, nullptr, 0);
            benchmark::DoNotOptimize(size);
        }
    }
    Finish(state, set);
}

void EncodeConvert(benchmark::State& state, const Set* set) {
    if (!PrepareSet(state, set)) return;
    std::vector<std::vector<char>> blocks;
    std::vector<uint32_t> sizes;
    for (Document* document : set->documents) {
        uint32_t size = PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, document->built[1],
                                                document->builtUnits[1] + 1, nullptr, 0);
        sizes.push_back(size);
        blocks.emplace_back(size);
    }
    for (auto _ : state) {
        for (size_t i = 0; i < set->documents.size(); i++) {
            Document* document = set->documents[i];
            uint32_t size = PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, document->built[1],
                                                    document->builtUnits[1] + 1, blocks[i].data(), sizes[i]);
            benchmark::DoNotOptimize(size);
            benchmark::ClobberMemory();
        }
    }
    Finish(state, set);
}

void PipelineCheck(benchmark::State& state, const Set* set) {
    if (!PrepareSet(state, set)) return;
    for (auto _ : state) {
        for (Document* document : set->documents) {
            char16_t* wide = nullptr;
            JSON_VALUE* root = nullptr;
            if (!Utf8Decode(document->bytes.data(), &wide) || JsonParse(wide, &root) < 0) {
                state.SkipWithError("check failed");
            }
            JsonFree(&root);
            MemFreeAt(&wide);
        }
    }
    Finish(state, set);
}

void PipelineRewrite(benchmark::State& state, const Set* set, int layout) {
    if (!PrepareSet(state, set)) return;
    for (auto _ : state) {
        for (Document* document : set->documents) {
            char16_t* wide = nullptr;
            JSON_VALUE* root = nullptr;
            char16_t* built = nullptr;
            char* output = nullptr;
            if (!Utf8Decode(document->bytes.data(), &wide) || JsonParse(wide, &root) < 0 ||
                JsonBuild(root, FLAGS[layout], &built) < 0 || !Utf8Encode(built, &output, nullptr)) {
                state.SkipWithError("rewrite failed");
            }
            benchmark::DoNotOptimize(output);
            MemFreeAt(&output);
            MemFreeAt(&built);
            JsonFree(&root);
            MemFreeAt(&wide);
        }
    }
    Finish(state, set);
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

template <typename Function, typename... Extra>
void Register(const std::string& stage, Function function, Extra... extra) {
    for (const auto& set : sets) {
        const Set* pointer = set.get();
        benchmark::RegisterBenchmark((stage + "/" + set->name).c_str(), [=](benchmark::State& state) {
            function(state, pointer, extra...);
        })->Unit(benchmark::kMillisecond);
    }
}

void RegisterAll() {
    Register("decode", Decode);
    Register("decode.measure", DecodeMeasure);
    Register("decode.convert", DecodeConvert);
    Register("parse", Parse);
    for (int layout = 0; layout < 2; layout++)
        Register(std::string("measure.") + LAYOUT[layout], Measure, layout);
    for (int layout = 0; layout < 2; layout++)
        Register(std::string("write.") + LAYOUT[layout], Write, layout);
    for (int layout = 0; layout < 2; layout++)
        Register(std::string("build.") + LAYOUT[layout], Build, layout);
    for (int layout = 0; layout < 2; layout++)
        Register(std::string("encode.") + LAYOUT[layout], Encode, layout);
    Register("encode.measure", EncodeMeasure);
    Register("encode.convert", EncodeConvert);
    Register("free", Free);
    Register("pipeline.check", PipelineCheck);
    for (int layout = 0; layout < 2; layout++) {
        Register(std::string("pipeline.") + LAYOUT[layout], PipelineRewrite, layout);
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
        MemFreeAt(&document->built[1]);
        MemFreeAt(&document->built[0]);
        JsonFree(&document->root);
        MemFreeAt(&document->wide);
    }
    return 0;
}
