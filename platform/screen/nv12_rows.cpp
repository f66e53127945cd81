// The SIMD pass of the NV12 converter, compiled once per instruction set and
// chosen at run time (Highway's dynamic dispatch). Every target computes the
// scalar formulas of nv12_rows.h exactly: the same integer products and sums,
// in 32-bit lanes, so the result does not depend on the processor.

// Kernels for AVX2 and AVX-512 only: on 128-bit vectors, where every result
// is narrowed four lanes at a time, the kernel measured slower than the
// portable one, which the compiler vectorises well enough there.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/screen/nv12_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "platform/screen/nv12_rows.h"

HWY_BEFORE_NAMESPACE();
namespace trd::platform::screen::nv12 {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Two 16-bit coefficients in one 32-bit lane: `low` pairs with the lane's
// low half, `high` with its high half.
constexpr uint32_t Pair(int low, int high) {
  return (static_cast<uint32_t>(high) << 16) | (static_cast<uint32_t>(low) & 0xffff);
}

#if HWY_TARGET != HWY_SCALAR

// Sum of the two products of each 32-bit lane's 16-bit halves.
template <class D32, class V32>
HWY_INLINE hn::Vec<hn::Repartition<int32_t, D32>> PairProducts(D32 d32, V32 a, V32 b) {
  const hn::Repartition<int32_t, D32> di32;
  const hn::Repartition<int16_t, D32> di16;
  auto odd = hn::Zero(di32);
  const auto even = hn::ReorderWidenMulAccumulate(di32, hn::BitCast(di16, a), hn::BitCast(di16, b),
                                                  hn::Zero(di32), odd);
  (void)d32;
  return hn::RearrangeToOddPlusEven(even, odd);
}

// Luma of hn::Lanes(du32) pixels.
template <class D32>
HWY_INLINE void LumaVector(D32 du32, const uint8_t* HWY_RESTRICT bgra, uint8_t* HWY_RESTRICT out) {
  const hn::Repartition<int32_t, D32> di32;
  const hn::Rebind<uint8_t, decltype(di32)> du8;
  const auto v = hn::LoadU(du32, reinterpret_cast<const uint32_t*>(bgra));
  const auto low_bytes = hn::Set(du32, 0x00ff00ffu);
  // [b, r] and [g, 128] as 16-bit halves. kYg does not fit a signed 16-bit
  // factor: g takes (kYg - 32768) there, and g << 15 is added apart; the 128
  // times 256 is the rounding half.
  const auto br = hn::And(v, low_bytes);
  const auto g1 =
      hn::Or(hn::And(hn::ShiftRight<8>(v), hn::Set(du32, 0xffu)), hn::Set(du32, 128u << 16));
  const auto sum = hn::Add(hn::Add(PairProducts(du32, br, hn::Set(du32, Pair(kYb, kYr))),
                                   PairProducts(du32, g1, hn::Set(du32, Pair(kYg - 32768, 256)))),
                           hn::BitCast(di32, hn::ShiftLeft<7>(hn::And(v, hn::Set(du32, 0xff00u)))));
  static_assert(kHalf == 128 * 256);
  const auto y = hn::Add(hn::ShiftRight<kShift>(sum), hn::Set(di32, 16));
  hn::StoreU(hn::DemoteTo(du8, y), du8, out);
}

// Interleaved Cb and Cr of hn::Lanes(du32) pixels of two rows.
template <class D32>
HWY_INLINE void ChromaVector(D32 du32, const uint8_t* HWY_RESTRICT row0,
                             const uint8_t* HWY_RESTRICT row1, uint8_t* HWY_RESTRICT out) {
  const hn::Repartition<int32_t, D32> di32;
  const hn::Repartition<uint64_t, D32> du64;
  const hn::Rebind<uint8_t, decltype(di32)> du8;
  const auto a = hn::LoadU(du32, reinterpret_cast<const uint32_t*>(row0));
  const auto b = hn::LoadU(du32, reinterpret_cast<const uint32_t*>(row1));
  const auto low_bytes = hn::Set(du32, 0x00ff00ffu);
  // Vertical sums as 16-bit halves: [b, r] and [g, x].
  const auto br2 = hn::Add(hn::And(a, low_bytes), hn::And(b, low_bytes));
  const auto gx2 =
      hn::Add(hn::And(hn::ShiftRight<8>(a), low_bytes), hn::And(hn::ShiftRight<8>(b), low_bytes));
  // Horizontal sums of each pixel pair land in the even 32-bit lanes.
  const auto br4 = hn::BitCast(
      du32, hn::Add(hn::BitCast(du64, br2), hn::ShiftRight<32>(hn::BitCast(du64, br2))));
  const auto gx4 = hn::BitCast(
      du32, hn::Add(hn::BitCast(du64, gx2), hn::ShiftRight<32>(hn::BitCast(du64, gx2))));
  // [g, 8]: 8 times 16384 is the rounding half of the quarter shift.
  static_assert(kQuarterHalf == 8 * 16384);
  const auto g8 = hn::Or(hn::And(gx4, hn::Set(du32, 0xffffu)), hn::Set(du32, 8u << 16));
  const auto cb = hn::Add(PairProducts(du32, br4, hn::Set(du32, Pair(kUb, kUr))),
                          PairProducts(du32, g8, hn::Set(du32, Pair(kUg, 16384))));
  const auto cr = hn::Add(PairProducts(du32, br4, hn::Set(du32, Pair(kVb, kVr))),
                          PairProducts(du32, g8, hn::Set(du32, Pair(kVg, 16384))));
  // Cb of each pair in its even lane, Cr moved into the odd one.
  const auto cr_odd = hn::BitCast(di32, hn::ShiftLeft<32>(hn::BitCast(du64, cr)));
  auto c = hn::Add(hn::ShiftRight<kQuarterShift>(hn::OddEven(cr_odd, cb)), hn::Set(di32, 128));
  c = hn::Min(hn::Max(c, hn::Set(di32, 16)), hn::Set(di32, 240));
  hn::StoreU(hn::DemoteTo(du8, c), du8, out);
}

#endif  // HWY_TARGET != HWY_SCALAR

void LumaTail(const uint8_t* bgra, uint8_t* out, int from, int to) {
  for (int x = from; x < to; ++x) {
    const uint8_t* p = bgra + 4 * x;
    out[x] = Luma(p[2], p[1], p[0]);
  }
}

void ChromaTail(const uint8_t* row0, const uint8_t* row1, uint8_t* out, int from, int width) {
  int x = from;
  for (; x + 1 < width; x += 2) {
    const uint8_t* a = row0 + 4 * x;
    const uint8_t* b = row1 + 4 * x;
    Chroma(a[2] + a[6] + b[2] + b[6], a[1] + a[5] + b[1] + b[5], a[0] + a[4] + b[0] + b[4],
           out + x);
  }
  if (x < width) {  // odd width: the last column pairs with itself
    const uint8_t* a = row0 + 4 * x;
    const uint8_t* b = row1 + 4 * x;
    Chroma(2 * (a[2] + b[2]), 2 * (a[1] + b[1]), 2 * (a[0] + b[0]), out + x);
  }
}

void ConvertRowsImpl(const Rows& block) {
  int vector_end = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint32_t> du32;
  const int lanes = static_cast<int>(hn::Lanes(du32));
  vector_end = block.width / lanes * lanes;  // lanes is even
#endif
  for (int y = 0; y < block.rows; y += 2) {
    const uint8_t* row0 = block.bgra + static_cast<size_t>(y) * block.bgra_stride;
    const bool pair = y + 1 < block.rows;
    const uint8_t* row1 = pair ? row0 + block.bgra_stride : row0;
    uint8_t* luma0 = block.luma + static_cast<size_t>(y) * block.luma_stride;
    uint8_t* luma1 = luma0 + block.luma_stride;
    uint8_t* chroma = block.chroma + static_cast<size_t>(y / 2) * block.chroma_stride;
#if HWY_TARGET != HWY_SCALAR
    for (int x = 0; x < vector_end; x += lanes) {
      LumaVector(du32, row0 + 4 * x, luma0 + x);
      if (pair) LumaVector(du32, row1 + 4 * x, luma1 + x);
      ChromaVector(du32, row0 + 4 * x, row1 + 4 * x, chroma + x);
    }
#endif
    LumaTail(row0, luma0, vector_end, block.width);
    if (pair) LumaTail(row1, luma1, vector_end, block.width);
    ChromaTail(row0, row1, chroma, vector_end, block.width);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace trd::platform::screen::nv12
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trd::platform::screen::nv12 {

HWY_EXPORT(ConvertRowsImpl);

void ConvertRows(const Rows& block) {
  if (block.width <= 0 || block.rows <= 0) return;
  HWY_DYNAMIC_DISPATCH(ConvertRowsImpl)(block);
}

const char* TargetName() {
  // The dispatch takes the best target compiled in and supported; lower bits
  // are better ones.
  const int64_t usable = hwy::SupportedTargets() & HWY_TARGETS;
  return hwy::TargetName(usable != 0 ? usable & -usable : HWY_STATIC_TARGET);
}

}  // namespace trd::platform::screen::nv12
#endif  // HWY_ONCE
