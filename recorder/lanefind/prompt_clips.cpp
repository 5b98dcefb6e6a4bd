// Warning clips A and C: decaying chimes, synthesised once at first use.
#include "recorder/lanefind/audio.h"
#include "recorder/lanefind/prompt_clips.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// Produces the warning clips as 16-bit mono samples: two are computed from decaying sine waves,
// one is copied from data made at build time. Each clip sits in a function-local static, built on
// first request and kept until the program ends, so returned spans stay valid and concurrent first
// calls build it once.
constexpr double kRate = 22050.0;

// A bell-like strike: a fundamental with two inharmonic partials, each
// decaying on its own time constant.
double strike(double t, double hz, double decay) {
    // Before its start a strike is silent, which lets clip_a add a delayed one; the decay terms
    // would otherwise grow for negative t.
    if (t < 0) return 0;
    double attack = std::min(1.0, t / 0.002);
    return attack * (std::exp(-t / decay) * std::sin(2 * M_PI * hz * t) +
                     0.35 * std::exp(-t / (decay * 0.6)) * std::sin(2 * M_PI * hz * 2.76 * t) +
                     0.15 * std::exp(-t / (decay * 0.4)) * std::sin(2 * M_PI * hz * 5.4 * t));
}

template <size_t N, class F>
std::array<int16_t, N> render(F f) {
    std::array<double, N> v{};
    double peak = 0;
    for (size_t i = 0; i < N; ++i) {
        v[i] = f(static_cast<double>(i) / kRate);
        peak = std::max(peak, std::fabs(v[i]));
    }
    std::array<int16_t, N> out{};
    // Full scale.
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<int16_t>(std::lrint(v[i] / peak * 32767.0));
    return out;
}

const std::array<int16_t, PROMPT_CLIP_A_BYTES / 2>& clip_a() {
    // The second strike enters at 0.6 s, sample 13230, over the first one's tail.
    static const auto a = render<PROMPT_CLIP_A_BYTES / 2>(
        [](double t) { return strike(t, 1100, 0.22) + strike(t - 0.6, 1100, 0.22); });
    return a;
}

const std::array<int16_t, PROMPT_CLIP_C_BYTES / 2>& clip_c() {
    static const auto c = render<PROMPT_CLIP_C_BYTES / 2>([](double t) { return strike(t, 2350, 0.3); });
    return c;
}

const std::array<int16_t, PROMPT_CLIP_B_BYTES / 2>& clip_b() {
    static const auto b = [] {
        std::array<int16_t, PROMPT_CLIP_B_BYTES / 2> s{};
        // Shorter data leaves zeros, hence silence, at the end; longer data is cut.
        std::memcpy(s.data(), prompt_clip_b_data, std::min(prompt_clip_b_size, PROMPT_CLIP_B_BYTES));
        return s;
    }();
    return b;
}

}  // namespace

std::span<const int16_t> prompt_clip_samples(prompt_clip clip) {
    switch (clip) {
    case prompt_clip::A:
        return clip_a();
    case prompt_clip::B:
        return clip_b();
    case prompt_clip::C:
        return clip_c();
    }
    return {};
}
