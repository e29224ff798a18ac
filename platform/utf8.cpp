// utf8.cpp - UTF-8 <-> UTF-16 conversion with the measure-then-convert protocol.
// Both directions run whole ASCII words at a time; the measuring call walks the
// input with exactly the rules of the converting call, so the two agree. The
// decoder validates as it converts, in the same pass: the first ill-formed
// sequence ends the call.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PLATFORM_AVX2_PATHS 1
#endif

#include "platform/platform_internal.h"

#if PLATFORM_AVX2_PATHS
// Whether the processor has AVX2 (-1: not yet asked); every thread that asks
// stores the same answer. Not a function-local static: its guard would bring
// the C++ run time's exception machinery into every program.
static int8_t platformAvx2 = -1;

// Asked of the processor when first needed, not through the compiler's
// built-in test, whose run-time library probes every feature at each start.
// AVX2 needs the processor's word for it and the system's saving of the
// 256-bit registers (OSXSAVE, then XCR0's SSE and AVX state bits).
static bool PlatformAskAvx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid(1, a, b, c, d);
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    uint32_t low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 6) != 6) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}

// Whether the processor has AVX2: the runs of ASCII then go 32 bytes at a
// time; the SSE2 and word paths below serve the rest and other processors.
bool PlatformCpuHasAvx2() {
    int8_t known = __atomic_load_n(&platformAvx2, __ATOMIC_RELAXED);
    if (known < 0) {
        known = PlatformAskAvx2() ? 1 : 0;
        __atomic_store_n(&platformAvx2, known, __ATOMIC_RELAXED);
    }
    return known != 0;
}

// The whole 32-byte blocks of ASCII at the start of `at`, of at most `limit`
// bytes, widened into `out` (null: only counted); returns the bytes taken.
__attribute__((target("avx2"))) static uint64_t PlatformWidenAscii(const unsigned char* at, uint64_t limit,
                                                                   char16_t* out) {
    uint64_t taken = 0;
    // Two blocks a step while they last: one test for both.
    while (limit - taken >= 64) {
        __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + taken));
        __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + taken + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) != 0) break;
        if (out != nullptr) {
            char16_t* to = out + taken;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                                _mm256_cvtepu8_epi16(_mm256_castsi256_si128(first)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 16),
                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(first, 1)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32),
                                _mm256_cvtepu8_epi16(_mm256_castsi256_si128(second)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 48),
                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(second, 1)));
        }
        taken += 64;
    }
    while (limit - taken >= 32) {
        __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + taken));
        if (_mm256_movemask_epi8(block) != 0) break;
        if (out != nullptr) {
            __m256i low = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(block));
            __m256i high = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(block, 1));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + taken), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + taken + 16), high);
        }
        taken += 32;
    }
    return taken;
}

// The whole 16-unit blocks of ASCII at the start of `at`, of at most `limit`
// units, narrowed into `out` (null: only counted); returns the units taken.
__attribute__((target("avx2"))) static uint64_t PlatformNarrowAscii(const char16_t* at, uint64_t limit,
                                                                    unsigned char* out) {
    const __m256i nonAscii = _mm256_set1_epi16(short(0xFF80));
    uint64_t taken = 0;
    // Two blocks a step while they last: one test and one 32-byte store for both.
    while (limit - taken >= 32) {
        __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + taken));
        __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + taken + 16));
        if (!_mm256_testz_si256(_mm256_or_si256(first, second), nonAscii)) break;
        if (out != nullptr) {
            // The pack works within 128-bit lanes; the permutation puts its
            // quarters back in the units' order.
            __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + taken), packed);
        }
        taken += 32;
    }
    while (limit - taken >= 16) {
        __m256i units = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + taken));
        if (!_mm256_testz_si256(units, nonAscii)) break;
        if (out != nullptr) {
            __m128i packed =
                _mm_packus_epi16(_mm256_castsi256_si128(units), _mm256_extracti128_si256(units, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + taken), packed);
        }
        taken += 16;
    }
    return taken;
}
#endif

static inline uint64_t PlatformLoad8(const void* at) {
    uint64_t word;
    memcpy(&word, at, 8);
    return word;
}

// Length of the well-formed sequence that starts with a byte of 0x80 or more
// at `at`, with its code point; 0 when the sequence is ill-formed. `left` >= 1.
static inline uint32_t PlatformUtf8Sequence(const unsigned char* at, uint64_t left, uint32_t* codePoint) {
    unsigned char lead = at[0];
    // First the sequences whose every continuation byte may take its whole
    // range (most of the BMP), decoded straight; then the general rule, with
    // the narrower second bytes of the others.
    if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && (at[1] & 0xC0) == 0x80) {
        *codePoint = (uint32_t(lead & 0x1F) << 6) | (at[1] & 0x3F);
        return 2;
    }
    if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && left >= 3 && (at[1] & 0xC0) == 0x80 &&
        (at[2] & 0xC0) == 0x80) {
        *codePoint = (uint32_t(lead & 0x0F) << 12) | (uint32_t(at[1] & 0x3F) << 6) | (at[2] & 0x3F);
        return 3;
    }
    uint32_t need;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    uint32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;  // a stray continuation byte, C0, C1 or F5 to FF
    }
    uint32_t taken = 1;
    while (taken <= need) {
        if (taken >= left) return 0;  // truncated by the end of the input
        unsigned char next = at[taken];
        if (next < low || next > high) return 0;  // overlong, surrogate, too high or cut short
        value = (value << 6) | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
        taken++;
    }
    *codePoint = value;
    return taken;
}

uint32_t PlatformMultiByteToWide(uint32_t codePage, uint32_t flags, const char* bytes, uint32_t count,
                                 char16_t* out, uint32_t capacity) {
    uint32_t error =
        PlatformCheckConversion(codePage, flags, PLATFORM_MB_ERR_INVALID_CHARS, bytes, count, out, capacity);
    if (error != 0) return PlatformFail(error);
    const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* end = at + count;
    uint64_t units = 0;  // units needed, or written
    while (at < end) {
        // Whole blocks of ASCII first.
#if PLATFORM_AVX2_PATHS
        if (end - at >= 32 && PlatformCpuHasAvx2()) {
            uint64_t limit = uint64_t(end - at);
            if (out != nullptr && capacity - units < limit) limit = capacity - units;
            uint64_t taken = PlatformWidenAscii(at, limit, out != nullptr ? out + units : nullptr);
            units += taken;
            at += taken;
        }
#endif
#if defined(__SSE2__)
        while (end - at >= 16) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            if (_mm_movemask_epi8(block) != 0) break;
            if (out != nullptr) {
                if (units + 16 > capacity) return PlatformFail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
                __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + units), _mm_unpacklo_epi8(block, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + units + 8), _mm_unpackhi_epi8(block, zero));
            }
            units += 16;
            at += 16;
        }
#endif
        while (end - at >= 8) {
            uint64_t word = PlatformLoad8(at);
            if (word & 0x8080808080808080ull) break;
            if (out != nullptr) {
                if (units + 8 > capacity) return PlatformFail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
                // From the bytes, not the word: which end of the word holds
                // the first byte depends on the machine's byte order.
                char16_t* to = out + units;
                for (int i = 0; i < 8; i++)
                    to[i] = char16_t(at[i]);
            }
            units += 8;
            at += 8;
        }
        // Then characters one at a time, for as long as they are not ASCII:
        // in text of another script the block tests above would fail on
        // every character.
        while (at < end) {
            unsigned char lead = *at;
            uint32_t codePoint = lead;
            uint32_t taken = 1;
            if (lead >= 0x80) {
                taken = PlatformUtf8Sequence(at, uint64_t(end - at), &codePoint);
                if (taken == 0) return PlatformFail(PLATFORM_ERROR_NO_UNICODE_TRANSLATION);
            }
            at += taken;
            uint32_t width = codePoint >= 0x10000 ? 2 : 1;
            if (out != nullptr) {
                if (units + width > capacity) return PlatformFail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
                if (width == 1) {
                    out[units] = char16_t(codePoint);
                } else {
                    codePoint -= 0x10000;
                    out[units] = char16_t(0xD800 + (codePoint >> 10));
                    out[units + 1] = char16_t(0xDC00 + (codePoint & 0x3FF));
                }
            }
            units += width;
            if (lead < 0x80) break;  // ASCII may start a block again
        }
    }
    // Never more units than bytes, so the count always fits.
    return uint32_t(units);
}

uint32_t PlatformWideToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, uint32_t count,
                                 char* out, uint32_t capacity) {
    uint32_t error = PlatformCheckConversion(codePage, flags, 0, text, count, out, capacity);
    if (error != 0) return PlatformFail(error);
    const char16_t* at = text;
    const char16_t* end = text + count;
    uint64_t bytes = 0;  // bytes needed, or written
    unsigned char* to = reinterpret_cast<unsigned char*>(out);
    while (at < end) {
        // Whole blocks of ASCII units first.
#if PLATFORM_AVX2_PATHS
        if (end - at >= 16 && PlatformCpuHasAvx2()) {
            uint64_t limit = uint64_t(end - at);
            if (to != nullptr && capacity - bytes < limit) limit = capacity - bytes;
            uint64_t taken = PlatformNarrowAscii(at, limit, to != nullptr ? to + bytes : nullptr);
            bytes += taken;
            at += taken;
        }
#endif
#if defined(__SSE2__)
        const __m128i nonAscii = _mm_set1_epi16(short(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        while (end - at >= 8) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(block, nonAscii), zero);
            if (_mm_movemask_epi8(ascii) != 0xFFFF) break;
            if (to != nullptr) {
                if (bytes + 8 > capacity) return PlatformFail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(to + bytes), _mm_packus_epi16(block, block));
            }
            bytes += 8;
            at += 8;
        }
#endif
        while (end - at >= 4) {
            uint64_t word = PlatformLoad8(at);
            if (word & 0xFF80FF80FF80FF80ull) break;
            if (to != nullptr) {
                if (bytes + 4 > capacity) return PlatformFail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
                to[bytes] = (unsigned char)at[0];
                to[bytes + 1] = (unsigned char)at[1];
                to[bytes + 2] = (unsigned char)at[2];
                to[bytes + 3] = (unsigned char)at[3];
            }
            bytes += 4;
            at += 4;
        }
        // Then units one at a time, for as long as they are not ASCII.
        while (at < end) {
            uint32_t codePoint = *at++;
            if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
                if (codePoint <= 0xDBFF && at < end && *at >= 0xDC00 && *at <= 0xDFFF) {
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*at++ - 0xDC00);
                } else {
                    codePoint = 0xFFFD;  // unpaired
                }
            }
            uint32_t width = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
            if (to != nullptr) {
                if (bytes + width > capacity) return PlatformFail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
                unsigned char* sequence = to + bytes;
                switch (width) {
                    case 1:
                        sequence[0] = (unsigned char)codePoint;
                        break;
                    case 2:
                        sequence[0] = (unsigned char)(0xC0 | (codePoint >> 6));
                        sequence[1] = (unsigned char)(0x80 | (codePoint & 0x3F));
                        break;
                    case 3:
                        sequence[0] = (unsigned char)(0xE0 | (codePoint >> 12));
                        sequence[1] = (unsigned char)(0x80 | ((codePoint >> 6) & 0x3F));
                        sequence[2] = (unsigned char)(0x80 | (codePoint & 0x3F));
                        break;
                    default:
                        sequence[0] = (unsigned char)(0xF0 | (codePoint >> 18));
                        sequence[1] = (unsigned char)(0x80 | ((codePoint >> 12) & 0x3F));
                        sequence[2] = (unsigned char)(0x80 | ((codePoint >> 6) & 0x3F));
                        sequence[3] = (unsigned char)(0x80 | (codePoint & 0x3F));
                        break;
                }
            }
            bytes += width;
            if (width == 1) break;  // ASCII may start a block again
        }
    }
    if (bytes > 0xFFFFFFFFu) return PlatformFail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
    return uint32_t(bytes);
}
