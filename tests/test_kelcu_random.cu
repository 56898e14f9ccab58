#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ravuzav/kelcu_random.hpp"
#include "support/normal_tolerance.hpp"
#include "support/support.hpp"

namespace ravuzav {
namespace {

using ravuzav::test::bits;

int step32(int seed) {
  dpr32_nextseed(&seed);
  return seed;
}

long long step64(long long seed) {
  dpr64_nextseed(&seed);
  return seed;
}

// The seed whose next 32-bit step is target: (target - 1) / 25137 modulo 2^29.
int dpr32_preimage(int target) {
  std::uint32_t inverse = 25137u;  // Newton's iteration doubles the correct low bits each time
  for (int i = 0; i < 5; ++i)
    inverse *= 2u - 25137u * inverse;
  return static_cast<int>((static_cast<std::uint32_t>(target) - 1u) * inverse & 0x1FFFFFFFu);
}

// The seed whose next 64-bit step is target, for targets in [1, 2^32 - 2].
long long dpr64_preimage(long long target) {
  constexpr unsigned long long inverse = 847189057ULL;
  static_assert(1201633ULL * inverse % 4294967295ULL == 1, "not the inverse of the multiplier");
  return static_cast<long long>(static_cast<unsigned long long>(target - 1) * inverse %
                                4294967295ULL);
}

TEST(Dpr32, StepsAsTheLow29BitsOfTheWrappedProduct) {
  struct Case {
    int seed;
    int next;
  };
  const Case cases[] = {
      {0, 1},
      {1, 25138},
      {-1, 536870912 - 25137 + 1},          // negative remainder plus the modulus
      {2147483647, 536870912 - 25137 + 1},  // the wrapped product
      {-2147483647 - 1, 1},
      {536870911, 536845776},
      {133, 3343222},
  };
  for (const Case& c : cases)
    EXPECT_EQ(step32(c.seed), c.next) << "seed " << c.seed;

  // The net effect stated independently of the remainder steps, over seeds of every sign.
  for (long long s = -2147483648LL; s <= 2147483647LL; s += 65537 * 7) {
    const std::uint32_t p = static_cast<std::uint32_t>(s) * 25137u + 1u;
    ASSERT_EQ(step32(static_cast<int>(s)), static_cast<int>(p & 0x1FFFFFFFu)) << "seed " << s;
  }
}

TEST(Dpr64, StepsModuloTwoToThe32MinusOne) {
  struct Case {
    long long seed;
    long long next;
  };
  const Case cases[] = {
      {0, 1},
      {1, 1201634},
      {-1, 4294967296LL - 1201633},
      {4294967294LL, 4293765663LL},
      {133, 159817190},
      // Caller seeds this large wrap the 64-bit product.
      {9223372036854775807LL, 2146282016LL},
      {-9223372036854775807LL - 1, 2147483648LL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(step64(c.seed), c.next) << "seed " << c.seed;
}

TEST(Dpr32, UniformMapsTheNewSeedByTwoToTheMinus29) {
  struct Case {
    int new_seed;
    float value;
  };
  const Case cases[] = {
      {0, 0.0f},
      {1, 0x1p-29f},
      {25138, 25138 * 0x1p-29f},
      {536870911, 1.0f},  // the top 16 seeds round to 2^29
      {536870896, 1.0f},
      {536870895, 536870880 * 0x1p-29f},  // rounds down to the float below 2^29
  };
  for (const Case& c : cases) {
    int seed = dpr32_preimage(c.new_seed);
    ASSERT_EQ(step32(seed), c.new_seed);
    EXPECT_EQ(bits(dpr32_randf(&seed)), bits(c.value)) << "new seed " << c.new_seed;
    EXPECT_EQ(seed, c.new_seed);
  }
}

TEST(Dpr64, UniformMappingsUseTheirOwnScales) {
  struct Case {
    long long new_seed;
    double d;
    float f;
  };
  const Case cases[] = {
      {1, 1.0 / 4294967294.0, 0x1p-32f},
      {2147483647, 2147483647.0 / 4294967294.0, 0.5f},
      {4294967294LL, 1.0, 1.0f},
      {4294967168LL, 4294967168.0 / 4294967294.0, 1.0f},  // the lowest seed rounding to 2^32
      {4294967167LL, 4294967167.0 / 4294967294.0, 4294967040.0f * 0x1p-32f},
  };
  for (const Case& c : cases) {
    long long seed = dpr64_preimage(c.new_seed);
    ASSERT_EQ(step64(seed), c.new_seed);
    long long other = seed;
    EXPECT_EQ(dpr64_randd(&seed), c.d) << "new seed " << c.new_seed;
    EXPECT_EQ(bits(dpr64_randf(&other)), bits(c.f)) << "new seed " << c.new_seed;
    EXPECT_EQ(seed, c.new_seed);
    EXPECT_EQ(other, c.new_seed);
  }
}

TEST(Dpr32, NormalIsTheCosineHalfOverTwoSteps) {
  for (int seed : {133, 0, -5, 2147483647, 77777}) {
    int s = seed;
    const float value = dpr32_randnf(&s);
    EXPECT_EQ(s, step32(step32(seed)));

    int u = seed;
    const float u1 = dpr32_randf(&u);
    const float u2 = dpr32_randf(&u);
    const float radius = sqrtf(logf(u1) * -2.0f);
    EXPECT_EQ(bits(value), bits(cosf(u2 * 6.2831855f) * radius)) << "seed " << seed;
    EXPECT_NE(bits(value), bits(sinf(u2 * 6.2831855f) * radius)) << "seed " << seed;
  }
}

TEST(Dpr32, NormalOfAZeroFirstDrawIsInfinite) {
  int seed = dpr32_preimage(0);
  EXPECT_TRUE(std::isinf(dpr32_randnf(&seed)));
  EXPECT_EQ(seed, 1);  // the second step, from 0
}

TEST(Generators, NullSeedsUseAPrivateSeedAndNeverFault) {
  dpr32_nextseed(nullptr);
  dpr64_nextseed(nullptr);
  int one = 1;
  const float normal_from_one = dpr32_randnf(&one);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bits(dpr32_randf(nullptr)), bits(25138 * 0x1p-29f));
    EXPECT_EQ(bits(dpr32_randnf(nullptr)), bits(normal_from_one));
    EXPECT_EQ(dpr64_randd(nullptr), 1.0 / 4294967294.0);
    EXPECT_EQ(bits(dpr64_randf(nullptr)), bits(0x1p-32f));
  }
}

TEST(Generators, SelfTestsPrintTenDrawsFromSeed133) {
  // Derived apart from the library, with arbitrary-precision integers and emulated float
  // rounding.
  const char* const dprg32 = R"(Tests for dprg:
dpr32_randf test
seed: 3343222 rand: 0.0062
seed: 286709143 rand: 0.5340
seed: 52604904 rand: 0.0980
seed: 16415593 rand: 0.0306
seed: 321900826 rand: 0.5996
seed: 439548411 rand: 0.8187
seed: 125038348 rand: 0.2329
seed: 246634829 rand: 0.4594
seed: 411275710 rand: 0.7661
seed: 251240799 rand: 0.4680


dpr32_randnf test
seed: 286709143 rand: -3.1145
seed: 16415593 rand: 2.1158
seed: 439548411 rand: 0.4233
seed: 246634829 rand: -1.6519
seed: 251240799 rand: -0.7153
seed: 221174321 rand: -1.1152
seed: 205982659 rand: -0.6643
seed: 455163413 rand: 0.8041
seed: 463960359 rand: 0.9556
seed: 367969529 rand: -0.6747
)";
  const char* const dprg64 = R"(Tests for dprg:
dpr64_randd test
seed: 159817190 rand: 0.0372
seed: 736809936 rand: 0.1716
seed: 1985699599 rand: 0.4623
seed: 200606033 rand: 0.0467
seed: 4084787310 rand: 0.9511
seed: 2050899676 rand: 0.4775
seed: 2266303679 rand: 0.5277
seed: 2620607403 rand: 0.6102
seed: 2739304525 rand: 0.6378
seed: 1549205096 rand: 0.3607


dpr64_randf test
seed: 159817190 rand: 0.0372
seed: 736809936 rand: 0.1716
seed: 1985699599 rand: 0.4623
seed: 200606033 rand: 0.0467
seed: 4084787310 rand: 0.9511
seed: 2050899676 rand: 0.4775
seed: 2266303679 rand: 0.5277
seed: 2620607403 rand: 0.6102
seed: 2739304525 rand: 0.6378
seed: 1549205096 rand: 0.3607
)";
  EXPECT_EQ(test::capture_stdout(test_dprg32), dprg32);
  EXPECT_EQ(test::capture_stdout(test_dprg64), dprg64);
}

constexpr int stream_length = 16;

struct streams {
  int seed32[stream_length];
  float uniform32[stream_length];
  int seed32n[stream_length];
  float normal32[stream_length];
  long long seed64[stream_length];
  double uniform64d[stream_length];
  float uniform64f[stream_length];
};

__host__ __device__ void draw_streams(int seed32, long long seed64, streams* out) {
  int n = seed32;
  long long f = seed64;
  for (int k = 0; k < stream_length; ++k) {
    out->uniform32[k] = dpr32_randf(&seed32);
    out->seed32[k] = seed32;
    out->normal32[k] = dpr32_randnf(&n);
    out->seed32n[k] = n;
    out->uniform64d[k] = dpr64_randd(&seed64);
    out->seed64[k] = seed64;
    out->uniform64f[k] = dpr64_randf(&f);
  }
}

// Each thread continues the streams the host started from its seeds.
__global__ void draw_streams_kf(const int* seeds32, const long long* seeds64, int n, streams* out) {
  const int j = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (j < n) draw_streams(seeds32[j], seeds64[j], &out[j]);
}

TEST(Generators, AKernelContinuesAHostStreamExactly) {
  RAVUZAV_REQUIRE_DEVICE();
  // Start the streams on the host, part way along, from seeds of every kind.
  std::vector<int> seeds32 = {15, 0, -1, 2147483647, 133, 536870911, 987654321};
  std::vector<long long> seeds64 = {15, 0, -1, 9223372036854775807LL, 133, 4294967294LL, 42};
  for (int& s : seeds32)
    dpr32_randf(&s);
  for (long long& s : seeds64)
    dpr64_randd(&s);
  const int n = static_cast<int>(seeds32.size());

  int* d32 = nullptr;
  long long* d64 = nullptr;
  streams* dout = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d32), n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d64), n * sizeof(long long)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dout), n * sizeof(streams)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d32, seeds32.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d64, seeds64.data(), n * sizeof(long long), cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_TRUE(test::launched(draw_streams_kf, 1, test::kernel_threads, static_cast<const int*>(d32),
                             static_cast<const long long*>(d64), n, dout));
  std::vector<streams> device(n);
  ASSERT_EQ(cudaMemcpy(device.data(), dout, n * sizeof(streams), cudaMemcpyDeviceToHost),
            cudaSuccess);
  cudaFree(d32);
  cudaFree(d64);
  cudaFree(dout);

  for (int j = 0; j < n; ++j) {
    streams host;
    draw_streams(seeds32[j], seeds64[j], &host);
    const streams& dev = device[j];
    int before = seeds32[j];
    for (int k = 0; k < stream_length; ++k) {
      SCOPED_TRACE(testing::Message() << "stream " << j << ", draw " << k);
      EXPECT_EQ(dev.seed32[k], host.seed32[k]);
      EXPECT_EQ(dev.seed32n[k], host.seed32n[k]);
      EXPECT_EQ(dev.seed64[k], host.seed64[k]);
      // Integer-to-float conversion, scaling by a power of two and the double division are
      // correctly rounded on both sides.
      EXPECT_TRUE(test::same_on_device(dev.uniform32[k], host.uniform32[k]));
      EXPECT_EQ(dev.uniform64d[k], host.uniform64d[k]);
      EXPECT_TRUE(test::same_on_device(dev.uniform64f[k], host.uniform64f[k]));
      EXPECT_NEAR(dev.normal32[k], host.normal32[k], test::normal_draw_tolerance(before));
      before = host.seed32n[k];
    }
  }
}

// Expected values are the exact single-precision chains, derived apart from the library.
TEST(Hash, MatchesTheSinglePrecisionChain) {
  struct Case {
    float x;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {0.0f, 0x3f24a8c1},
      {1.0f, 0x3f553261},
      {-77.25f, 0x3d51b717},
      {0.1f, 0x3ee8c155},
      {9999.999f, 0x3f484b5e},
      // Here d / 10000 and d * (1 / 10000) round apart.
      {0.5f, 0x3f4ea4a9},
      {0.37f, 0x3e7a0f91},
      {1234.5678f, 0x3ea5a1cb},
      {2.5e-3f, 0x3f7ae148},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bits(fhash1d_su(c.x)), c.bits) << "x = " << c.x;

  EXPECT_EQ(bits(fhash3d_su(1.0f, 2.0f, 3.0f)), 0x3f0dab9fu);
  EXPECT_EQ(bits(fhash3d_su(0.5f, -2.0f, 0.0f)), 0x3f4ce704u);
  EXPECT_EQ(bits(fhash3d_su(-3.25f, 100.5f, 7.0f)), 0x3f280347u);
  EXPECT_EQ(bits(fhash4d_su(1.0f, 2.0f, 3.0f, 4.0f)), 0x3f523a2au);
  EXPECT_EQ(bits(fhash4d_su(0.25f, -8.0f, 1e5f, 0.0f)), 0x3f1ae148u);
}

TEST(Hash, IsEvenPeriodicAndBelowOne) {
  for (float x = 0.0f; x < 20000.0f; x += 13.37f) {
    SCOPED_TRACE(testing::Message() << "x = " << x);
    const float h = fhash1d_su(x);
    EXPECT_EQ(bits(fhash1d_su(-x)), bits(h));
    EXPECT_GE(h, 0.0f);
    EXPECT_LT(h, 1.0f);
    if (x + 10000.0f - 10000.0f == x) {
      EXPECT_EQ(bits(fhash1d_su(x + 10000.0f)), bits(h));
    }
  }
  for (float m : {-0.0f, 10000.0f, 3.0e7f, 1e9f, -1e9f})
    EXPECT_EQ(bits(fhash1d_su(m)), bits(fhash1d_su(0.0f))) << m;
}

TEST(Hash, NonFiniteCoordinatesGiveNaN) {
  const float inf = finf;
  for (float bad : {inf, -inf, fnan}) {
    SCOPED_TRACE(testing::Message() << "coordinate " << bad);
    EXPECT_TRUE(std::isnan(fhash1d_su(bad)));
    EXPECT_TRUE(std::isnan(fhash3d_su(bad, 1.0f, 2.0f)));
    EXPECT_TRUE(std::isnan(fhash3d_su(1.0f, bad, 2.0f)));
    EXPECT_TRUE(std::isnan(fhash3d_su(1.0f, 2.0f, bad)));
    EXPECT_TRUE(std::isnan(fhash4d_su(bad, 1.0f, 2.0f, 3.0f)));
    EXPECT_TRUE(std::isnan(fhash4d_su(1.0f, 2.0f, 3.0f, bad)));
  }
}

}  // namespace
}  // namespace ravuzav
