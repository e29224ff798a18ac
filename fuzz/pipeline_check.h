// pipeline_check.h - the round-trip checks of the library pipeline, shared by
// the fuzz target (fuzz_pipeline.cpp) and the regression tests, so that a saved
// finding is checked exactly as the fuzzer checked it.
// Needs the whole library and the tools' text helpers over the page-backed
// allocator (MemFree takes the owner's address). Holds nothing between calls:
// every block a check takes is released before it returns.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/utf8_check.h"
#include "json/json.h"
#include "json/json_internal.h"
#include "runtime/mem.h"
#include "tools/text.h"
#include "tools/tool.h"

// The four layouts every parsed document is built in.
constexpr uint32_t FUZZ_BUILD_FLAGS[] = {0, JSON_BUILD_ESCAPE_NON_ASCII, JSON_BUILD_PRETTY,
                                         JSON_BUILD_ESCAPE_NON_ASCII | JSON_BUILD_PRETTY};

// The pretty text of a document nested d deep has about 4 d^2 units, so a few
// kilobytes of brackets ask for hundreds of megabytes. Layouts whose measured
// text is longer than this are left out of a run; bench/limits.sh measures
// the big ones.
constexpr uint32_t FUZZ_TEXT_LIMIT = uint32_t(8) << 20;

// What one pipeline run found.
struct FUZZ_PIPELINE_RESULT {
    bool decoded;           // the bytes before the first NUL were well-formed UTF-8
    JSON_RESULT parse;      // the result of the first parse, as the programs take it
    uint32_t layoutsBuilt;  // layouts that went all the way round
    std::string violation;  // empty when every check held; else what broke
};

// Whether two parser-made strings hold the same units, U+0000 included.
inline bool FuzzSameString(const char16_t* left, const char16_t* right) {
    uint32_t length = JsonStringLength(left);
    return length == JsonStringLength(right) && memcmp(left, right, size_t(length) * 2) == 0;
}

// Whether two trees are equal: same types and shapes, strings with their
// length, numbers bit for bit (so -0 differs from 0), members in order.
inline bool FuzzSameTree(const JSON_VALUE* left, const JSON_VALUE* right) {
    if (left->type != right->type) return false;
    switch (left->type) {
        case JSON_TYPE_NULL:
            return true;
        case JSON_TYPE_BOOLEAN:
            return (left->boolean != 0) == (right->boolean != 0);
        case JSON_TYPE_NUMBER:
            return memcmp(&left->number, &right->number, sizeof(double)) == 0;
        case JSON_TYPE_STRING:
            return FuzzSameString(left->string, right->string);
        case JSON_TYPE_ARRAY: {
            const JSON_ARRAY* a = left->array;
            const JSON_ARRAY* b = right->array;
            if (a->count != b->count) return false;
            for (uint32_t i = 0; i < a->count; i++) {
                if (!FuzzSameTree(a->items[i], b->items[i])) return false;
            }
            return true;
        }
        case JSON_TYPE_OBJECT: {
            const JSON_OBJECT* a = left->object;
            const JSON_OBJECT* b = right->object;
            if (a->count != b->count) return false;
            for (uint32_t i = 0; i < a->count; i++) {
                if (!FuzzSameString(a->keys[i], b->keys[i])) return false;
                if (!FuzzSameTree(a->values[i], b->values[i])) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

// Whether the tree holds a number that has no JSON text (an infinity).
inline bool FuzzHoldsInfinity(const JSON_VALUE* value) {
    switch (value->type) {
        case JSON_TYPE_NUMBER:
            return !std::isfinite(value->number);
        case JSON_TYPE_ARRAY:
            for (uint32_t i = 0; i < value->array->count; i++) {
                if (FuzzHoldsInfinity(value->array->items[i])) return true;
            }
            return false;
        case JSON_TYPE_OBJECT:
            for (uint32_t i = 0; i < value->object->count; i++) {
                if (FuzzHoldsInfinity(value->object->values[i])) return true;
            }
            return false;
        default:
            return false;
    }
}

// One layout of the document's tree all the way round, through the passes'
// own steps (ToolBuild, ToolEncode) and back: decode, parse again, compare,
// build again, compare. Returns the violation, or an empty string. Leaves the
// document's built text and output released.
inline std::string FuzzPipelineLayout(TOOL_DOCUMENT* document, uint32_t flags) {
    std::string violation;
    const JSON_VALUE* root = document->tree;
    char16_t* decoded = nullptr;
    JSON_VALUE* again = nullptr;
    char16_t* rebuilt = nullptr;
    uint32_t length = 0;
    JSON_RESULT result = JSON_ERROR_SUCCESS;
    if (ToolBuild(document, flags) != TOOL_DONE) {
        violation = std::string("build failed: ") + JsonErrorName(document->result);
    } else if ((length = WideLength(document->built)) != JsonMeasure(root, flags, 0)) {
        violation = "built text is not as long as measured";
    } else if (ToolEncode(document) != TOOL_DONE) {
        violation = "UTF-8 encoding failed";
    } else if (!Utf8Decode(document->output, &decoded)) {
        violation = "UTF-8 decoding failed";
    } else if (WideLength(decoded) != length || memcmp(decoded, document->built, size_t(length) * 2) != 0) {
        violation = "the text changed on its way through UTF-8";
    } else if ((result = JsonParse(decoded, &again)) != JSON_ERROR_SUCCESS) {
        violation = std::string("built text does not parse: ") + JsonErrorName(result);
    } else if (!FuzzSameTree(root, again)) {
        violation = "the tree read back differs";
    } else if ((result = JsonBuild(again, flags, &rebuilt)) != JSON_ERROR_SUCCESS) {
        violation = std::string("second build failed: ") + JsonErrorName(result);
    } else if (WideLength(rebuilt) != length || memcmp(rebuilt, document->built, size_t(length) * 2) != 0) {
        violation = "the second build gives another text";
    } else if ((flags & JSON_BUILD_ESCAPE_NON_ASCII) != 0) {
        for (uint32_t i = 0; i < length; i++) {
            if (document->built[i] >= 0x80) {
                violation = "a unit above U+007F is left unescaped";
                break;
            }
        }
    }
    if (!violation.empty()) violation += flags == 0 ? " (compact)" : " (flags " + std::to_string(flags) + ")";
    MemFreeAt(&rebuilt);
    JsonFree(&again);
    MemFreeAt(&decoded);
    MemFreeAt(&document->output);
    MemFreeAt(&document->built);
    return violation;
}

// The whole pipeline over `size` bytes as the programs load a file, through
// the passes' own steps: decoded from UTF-8 up to the first NUL byte (refused
// exactly when the reference finds those bytes ill-formed), parsed, a NUL
// byte before the end making the document incomplete; a parsed tree goes
// round in every layout (FuzzPipelineLayout) and is released; afterwards the
// allocator holds as many blocks as before.
inline FUZZ_PIPELINE_RESULT FuzzPipelineCheck(const uint8_t* data, size_t size) {
    FUZZ_PIPELINE_RESULT outcome = {false, JSON_ERROR_FAILURE, 0, std::string()};
    uint32_t liveBefore = MemLiveBlocks();
    if (size >= 0xFFFFFFFFu) return outcome;
    TOOL_DOCUMENT document = ToolDocument("fuzz");
    document.bytes = static_cast<char*>(MemAlloc(uint32_t(size) + 1));
    if (document.bytes == nullptr) {
        outcome.violation = "no block for the input";
        return outcome;
    }
    if (size > 0) memcpy(document.bytes, data, size);  // an empty input may come without a buffer
    document.bytes[size] = '\0';
    document.size = uint32_t(size);

    bool wellFormed = false;
    FuzzUtf8Reference(std::string(document.bytes), &wellFormed);
    outcome.decoded = ToolDecode(&document) == TOOL_DONE;
    if (outcome.decoded != wellFormed) {
        outcome.violation = outcome.decoded ? "ill-formed UTF-8 was decoded" : "UTF-8 decoding failed";
    }
    if (outcome.decoded) {
        TOOL_OUTCOME parsed = ToolParse(&document);
        outcome.parse = parsed == TOOL_DONE ? JSON_ERROR_SUCCESS : document.result;
        if (parsed == TOOL_DONE && document.tree == nullptr) {
            outcome.violation = "parse succeeded without a tree";
        } else if (parsed != TOOL_DONE && (document.tree != nullptr || outcome.parse >= 0)) {
            outcome.violation = "failed parse delivered a tree or no failure";
            document.tree = nullptr;  // not ours to release; the leak check below reports it
        } else if (document.tree != nullptr && FuzzHoldsInfinity(document.tree)) {
            // No JSON text exists for an infinity: every build fails without allocating.
            for (uint32_t flags : FUZZ_BUILD_FLAGS) {
                if (ToolBuild(&document, flags) != TOOL_BUILD_FAILED ||
                    document.result != JSON_ERROR_UNKNOWN || document.built != nullptr) {
                    outcome.violation = "building an infinity did not fail with JSON_ERROR_UNKNOWN";
                    MemFreeAt(&document.built);
                    break;
                }
            }
        } else if (document.tree != nullptr) {
            for (uint32_t flags : FUZZ_BUILD_FLAGS) {
                if (JsonMeasure(document.tree, flags, 0) > FUZZ_TEXT_LIMIT) continue;
                outcome.violation = FuzzPipelineLayout(&document, flags);
                if (!outcome.violation.empty()) break;
                outcome.layoutsBuilt++;
            }
        }
    }
    ToolRelease(&document);
    if (outcome.violation.empty() && MemLiveBlocks() != liveBefore) {
        outcome.violation = "blocks left live: " + std::to_string(MemLiveBlocks()) + " after, " +
                            std::to_string(liveBefore) + " before";
    }
    return outcome;
}
