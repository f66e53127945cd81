// The agent's H.264 conversions: the encoder's length-prefixed samples to Annex
// B, and reading the profile of a sequence parameter set. The NAL unit types and
// the Annex B scanner are ipc/h264.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/h264.h"

namespace trd::agent::shared {

using ByteView = std::span<const std::uint8_t>;

namespace AvccToAnnexB {

// The accepted sizes, in bytes, of the length field in front of each unit.
const std::set<std::int64_t>& supportedLengthSizes();

// Why a sample could not be converted.
class ConversionError : public std::exception {
 public:
  enum class Case { unsupportedLengthSize, truncated };

  static ConversionError unsupportedLengthSize(std::int64_t size) {
    return ConversionError(Case::unsupportedLengthSize, size);
  }
  static ConversionError truncated() { return ConversionError(Case::truncated, 0); }

  Case kind() const { return kind_; }
  // The length size that was asked for; only meaningful for unsupportedLengthSize.
  std::int64_t size() const { return size_; }
  // "truncated", or "unsupportedLengthSize(3)".
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const ConversionError& a, const ConversionError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Case::unsupportedLengthSize || a.size_ == b.size_);
  }

 private:
  ConversionError(Case kind, std::int64_t size);

  Case kind_;
  std::int64_t size_;
  std::string text_;
};

// Splits one length-prefixed sample into its NAL units (views into `of`).
// Zero-length entries yield no unit. Throws ConversionError.
std::vector<ByteView> nalUnits(ByteView of, std::int64_t lengthSize);

// Puts the parameter sets in front of an IDR access unit that lacks an SPS or a
// PPS: a leading delimiter first, then the unit's own SPS (else those of
// `parameterSets`), then its own PPS (else those of `parameterSets`), then the
// rest in order. Other access units come back unchanged.
std::vector<ByteView> withParameterSets(std::vector<ByteView> from,
                                        std::span<const ByteView> parameterSets);

// Converts one encoded sample to an Annex B access unit: every unit behind
// 00 00 00 01, filler data removed, parameter sets completed in front of IDR
// pictures. Throws ConversionError; a failure writes nothing.
std::vector<std::uint8_t> convert(ByteView data, std::int64_t lengthSize,
                                  std::span<const ByteView> parameterSets);

}  // namespace AvccToAnnexB

// Profile, constraint flags and level of a sequence parameter set.
class SequenceParameterSetProfile {
 public:
  static constexpr std::uint8_t baselineProfile = 66;
  static constexpr std::uint8_t constraintSet1 = 0x40;

  constexpr SequenceParameterSetProfile(std::uint8_t profileIdc, std::uint8_t constraintFlags,
                                        std::uint8_t levelIdc)
      : profileIdc_(profileIdc), constraintFlags_(constraintFlags), levelIdc_(levelIdc) {}

  // Reads bytes 1 to 3 of one SPS NAL unit (without start code or length);
  // none when the bytes are shorter than four or are not an SPS.
  static std::optional<SequenceParameterSetProfile> from(ByteView sps);

  std::uint8_t profileIdc() const { return profileIdc_; }
  std::uint8_t constraintFlags() const { return constraintFlags_; }
  std::uint8_t levelIdc() const { return levelIdc_; }

  bool isConstrainedBaseline() const;
  // The three bytes as six lower-case hexadecimal digits, e.g. "42c01f".
  std::string profileLevelID() const;

  friend bool operator==(const SequenceParameterSetProfile&,
                         const SequenceParameterSetProfile&) = default;

 private:
  std::uint8_t profileIdc_;
  std::uint8_t constraintFlags_;
  std::uint8_t levelIdc_;
};

}  // namespace trd::agent::shared
