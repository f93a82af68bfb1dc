// An unsigned key per element whose order is the element type's, with NaN above every number and the two
// zeros alike. It is built from the bits, so that no float comparison (unordered for NaN) is involved.
// The first word is the more significant; only Float64 needs the second, elsewhere it is 0.
const uint KEY_TOP = 0xFFFFFFFFu;

uvec2 order_key(T v) {
#if defined(VARIANT_F_F)
  uint bits = floatBitsToUint(v);
  uint magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return uvec2(KEY_TOP, 0u);
  if (magnitude == 0u) bits = 0u;
  return uvec2((bits & 0x80000000u) != 0u ? ~bits : bits | 0x80000000u, 0u);
#elif defined(VARIANT_D_D)
  uvec2 words = unpackDouble2x32(v);  // x: low word, y: high word
  uvec2 bits = uvec2(words.y, words.x);
  uint magnitude = bits.x & 0x7FFFFFFFu;
  if (magnitude > 0x7FF00000u || (magnitude == 0x7FF00000u && bits.y != 0u)) return uvec2(KEY_TOP);
  if (magnitude == 0u && bits.y == 0u) bits = uvec2(0u);
  return (bits.x & 0x80000000u) != 0u ? ~bits : uvec2(bits.x | 0x80000000u, bits.y);
#elif defined(VARIANT_I_I)
  return uvec2(uint(v) ^ 0x80000000u, 0u);
#elif defined(VARIANT_C_I)
  return uvec2(uint(int(v) + 128), 0u);
#else
  return uvec2(uint(v), 0u);
#endif
}

// Lexicographic order of two keys.
bool key_above(uvec2 a, uvec2 b) { return a.x != b.x ? a.x > b.x : a.y > b.y; }
