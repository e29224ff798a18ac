// utf8_check.h - the checks of the UTF-8 converters against short reference
// codecs, shared by the fuzz target (fuzz_utf8.cpp) and the regression tests.
// Needs only the platform layer. The references follow the Unicode Standard's
// table of well-formed byte sequences (Table 3-7) and its recommended practice
// for ill-formed input, one U+FFFD per maximal subpart; the decoder must refuse
// exactly the input that the reference has to replace anything of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

// One row of the table of well-formed sequences: the lead bytes it covers,
// the range of the second byte, and the sequence's length. Every later byte
// is 80..BF.
struct FUZZ_UTF8_FORM {
    uint8_t leadLow, leadHigh;
    uint8_t secondLow, secondHigh;
    uint32_t length;
};

constexpr FUZZ_UTF8_FORM FUZZ_UTF8_FORMS[] = {
    {0x00, 0x7F, 0x00, 0x00, 1},  // U+0000..U+007F
    {0xC2, 0xDF, 0x80, 0xBF, 2},  // U+0080..U+07FF
    {0xE0, 0xE0, 0xA0, 0xBF, 3},  // U+0800..U+0FFF
    {0xE1, 0xEC, 0x80, 0xBF, 3},  // U+1000..U+CFFF
    {0xED, 0xED, 0x80, 0x9F, 3},  // U+D000..U+D7FF (no surrogates)
    {0xEE, 0xEF, 0x80, 0xBF, 3},  // U+E000..U+FFFF
    {0xF0, 0xF0, 0x90, 0xBF, 4},  // U+10000..U+3FFFF
    {0xF1, 0xF3, 0x80, 0xBF, 4},  // U+40000..U+FFFFF
    {0xF4, 0xF4, 0x80, 0x8F, 4},  // U+100000..U+10FFFF
};

inline void FuzzAppendUtf16(std::u16string* units, uint32_t codePoint) {
    if (codePoint < 0x10000) {
        units->push_back(char16_t(codePoint));
    } else {
        units->push_back(char16_t(0xD800 + ((codePoint - 0x10000) >> 10)));
        units->push_back(char16_t(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
    }
}

// Decodes `bytes` by the table. A byte that starts no row is one maximal
// subpart; a row whose later byte is out of range or missing ends the subpart
// just before that byte. `wellFormed` says whether nothing was replaced.
inline std::u16string FuzzUtf8Reference(const std::string& bytes, bool* wellFormed) {
    std::u16string units;
    *wellFormed = true;
    size_t at = 0;
    while (at < bytes.size()) {
        uint8_t lead = uint8_t(bytes[at]);
        const FUZZ_UTF8_FORM* form = nullptr;
        for (const FUZZ_UTF8_FORM& row : FUZZ_UTF8_FORMS) {
            if (lead >= row.leadLow && lead <= row.leadHigh) form = &row;
        }
        if (form == nullptr) {
            units.push_back(u'\uFFFD');
            *wellFormed = false;
            at++;
            continue;
        }
        // The lead's payload bits: all of an ASCII byte, else below the length marker.
        uint32_t codePoint = form->length == 1 ? lead : lead & (0x7F >> form->length);
        uint32_t taken = 1;
        while (taken < form->length && at + taken < bytes.size()) {
            uint8_t next = uint8_t(bytes[at + taken]);
            uint8_t low = taken == 1 ? form->secondLow : 0x80;
            uint8_t high = taken == 1 ? form->secondHigh : 0xBF;
            if (next < low || next > high) break;
            codePoint = (codePoint << 6) | (next & 0x3F);
            taken++;
        }
        if (taken < form->length) {
            units.push_back(u'\uFFFD');
            *wellFormed = false;
        } else {
            FuzzAppendUtf16(&units, codePoint);
        }
        at += taken;
    }
    return units;
}

// Encodes `units` to UTF-8, each unpaired surrogate as U+FFFD.
//   paired  out: whether every surrogate was part of a pair.
inline std::string FuzzUtf16Reference(const std::u16string& units, bool* paired) {
    std::string bytes;
    *paired = true;
    for (size_t i = 0; i < units.size(); i++) {
        uint32_t codePoint = units[i];
        bool high = codePoint >= 0xD800 && codePoint <= 0xDBFF;
        bool low = codePoint >= 0xDC00 && codePoint <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        } else if (high || low) {
            codePoint = 0xFFFD;
            *paired = false;
        }
        if (codePoint < 0x80) {
            bytes += char(codePoint);
        } else if (codePoint < 0x800) {
            bytes += char(0xC0 | (codePoint >> 6));
            bytes += char(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            bytes += char(0xE0 | (codePoint >> 12));
            bytes += char(0x80 | ((codePoint >> 6) & 0x3F));
            bytes += char(0x80 | (codePoint & 0x3F));
        } else {
            bytes += char(0xF0 | (codePoint >> 18));
            bytes += char(0x80 | ((codePoint >> 12) & 0x3F));
            bytes += char(0x80 | ((codePoint >> 6) & 0x3F));
            bytes += char(0x80 | (codePoint & 0x3F));
        }
    }
    return bytes;
}

// UTF-8 to UTF-16 through the platform, measure then convert into a block of
// exactly the measured size, after checking that one unit less is refused.
//   units  out: the converted units.
// Returns the violation, or an empty string.
inline std::string FuzzUtf8Convert(const std::string& bytes, std::u16string* units) {
    uint32_t count = uint32_t(bytes.size());
    const uint32_t flags = PLATFORM_MB_ERR_INVALID_CHARS;
    uint32_t measured =
        PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, bytes.data(), count, nullptr, 0);
    if (measured == 0) return "UTF-8 measuring call failed";
    if (measured > 1) {
        std::vector<char16_t> small(measured - 1);
        if (PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, bytes.data(), count, small.data(),
                                    measured - 1) != 0 ||
            PlatformLastError() != PLATFORM_ERROR_INSUFFICIENT_BUFFER) {
            return "UTF-8 conversion into a block one unit short did not fail";
        }
    }
    std::vector<char16_t> block(measured);
    uint32_t converted =
        PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, bytes.data(), count, block.data(), measured);
    if (converted != measured) return "UTF-8 converting call differs from the measuring call";
    units->assign(block.data(), converted);
    return std::string();
}

// UTF-16 to UTF-8 through the platform, as FuzzUtf8Convert.
inline std::string FuzzUtf16Convert(const std::u16string& units, std::string* bytes) {
    uint32_t count = uint32_t(units.size());
    uint32_t measured = PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, units.data(), count, nullptr, 0);
    if (measured == 0) return "UTF-16 measuring call failed";
    if (measured > 1) {
        std::vector<char> small(measured - 1);
        if (PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, units.data(), count, small.data(),
                                    measured - 1) != 0 ||
            PlatformLastError() != PLATFORM_ERROR_INSUFFICIENT_BUFFER) {
            return "UTF-16 conversion into a block one byte short did not fail";
        }
    }
    std::vector<char> block(measured);
    uint32_t converted =
        PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, units.data(), count, block.data(), measured);
    if (converted != measured) return "UTF-16 converting call differs from the measuring call";
    bytes->assign(block.data(), converted);
    return std::string();
}

// Ill-formed UTF-8 must be refused by the measuring call and by a converting
// call with room to spare, with PLATFORM_ERROR_NO_UNICODE_TRANSLATION.
// Returns the violation, or an empty string.
inline std::string FuzzUtf8Refused(const std::string& bytes) {
    uint32_t count = uint32_t(bytes.size());
    const uint32_t flags = PLATFORM_MB_ERR_INVALID_CHARS;
    if (PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, bytes.data(), count, nullptr, 0) != 0 ||
        PlatformLastError() != PLATFORM_ERROR_NO_UNICODE_TRANSLATION) {
        return "ill-formed UTF-8 was not refused by the measuring call";
    }
    std::vector<char16_t> block(bytes.size() + 1);
    if (PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, bytes.data(), count, block.data(),
                                uint32_t(block.size())) != 0 ||
        PlatformLastError() != PLATFORM_ERROR_NO_UNICODE_TRANSLATION) {
        return "ill-formed UTF-8 was not refused by the converting call";
    }
    return std::string();
}

// Every check over `size` bytes, read both as UTF-8 and as UTF-16 units.
// Returns the violation, or an empty string.
inline std::string FuzzUtf8Check(const uint8_t* data, size_t size) {
    std::string violation;
    if (size > 0) {
        std::string bytes(reinterpret_cast<const char*>(data), size);
        bool wellFormed = false;
        std::u16string reference = FuzzUtf8Reference(bytes, &wellFormed);
        if (!wellFormed) {
            if (!(violation = FuzzUtf8Refused(bytes)).empty()) return violation;
        } else {
            std::u16string units;
            if (!(violation = FuzzUtf8Convert(bytes, &units)).empty()) return violation;
            if (units != reference) return "UTF-8 decoding differs from the reference";
            std::string back;
            if (!(violation = FuzzUtf16Convert(units, &back)).empty()) return violation;
            if (back != bytes) return "well-formed UTF-8 did not round-trip";
        }
    }
    if (size >= 2) {
        std::u16string units(size / 2, u'\0');
        memcpy(units.data(), data, units.size() * 2);
        std::string bytes;
        if (!(violation = FuzzUtf16Convert(units, &bytes)).empty()) return violation;
        bool paired = false;
        if (bytes != FuzzUtf16Reference(units, &paired)) return "UTF-16 encoding differs from the reference";
        std::u16string back;
        if (!(violation = FuzzUtf8Convert(bytes, &back)).empty()) return violation;
        if (paired && back != units) return "UTF-16 without unpaired surrogates did not round-trip";
    }
    return std::string();
}
