#pragma once
// Encoding tags. Every text type is a template over one of these empty types;
// the tag fixes the code unit, so texts of two encodings never mix without an
// explicit conversion.
#include <cstdint>

struct UTF8 {};
struct UTF16 {};
struct UTF32 {};
struct Local8Bit {};    // the locale's multi-byte character set
struct Binary8Bit {};   // bytes that are not text
struct USAscii {};
struct Latin1 {};
// A character set named at run time. Unlike the other tags it has a value,
// the set's name; it is defined with the named texts in NamedText.h.
struct IANANamedTextEncoding;

template <class E> struct EncodingTraits;
template <> struct EncodingTraits<UTF8> { using Unit = std::uint8_t; };
template <> struct EncodingTraits<UTF16> { using Unit = std::uint16_t; };
template <> struct EncodingTraits<UTF32> { using Unit = std::uint32_t; };
template <> struct EncodingTraits<Local8Bit> { using Unit = std::uint8_t; };
template <> struct EncodingTraits<Binary8Bit> { using Unit = std::uint8_t; };
template <> struct EncodingTraits<USAscii> { using Unit = std::uint8_t; };
template <> struct EncodingTraits<Latin1> { using Unit = std::uint8_t; };
template <> struct EncodingTraits<IANANamedTextEncoding> { using Unit = std::uint8_t; };

template <class E> using CodeUnit = typename EncodingTraits<E>::Unit;
