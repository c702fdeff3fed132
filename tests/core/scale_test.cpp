#include "scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::int32_t C = 0, D = 2;
constexpr std::int32_t CHROMATIC = 0, MAJOR = 1, PENTATONIC_MAJOR = 5;

std::int32_t floored_class(std::int32_t p) {
    return ((p % 12) + 12) % 12;
}

} // namespace

TEST(QuantizeNote, SnapsToTheNearestDegreeWithinTheOctave) {
    struct Case {
        std::int32_t pitch, root, scale, expected;
    };
    const Case cases[] = {
        // Ties go to the earlier (lower) degree.
        {61, C, MAJOR, 60},
        {66, C, MAJOR, 65},
        {63, D, MAJOR, 62},
        // The octave is kept: a snap across the boundary jumps eleven semitones.
        {71, C, PENTATONIC_MAJOR, 60},
        {60, D, MAJOR, 71},
        // Top octave: not clamped here, the caller clamps.
        {126, C, PENTATONIC_MAJOR, 127},
        {124, C, PENTATONIC_MAJOR, 124},
        {125, C, PENTATONIC_MAJOR, 124},
        {119, C, PENTATONIC_MAJOR, 108},
        // Pitches already in the scale, also at the edges.
        {0, C, MAJOR, 0},
        {127, C, PENTATONIC_MAJOR, 127},
        {62, D, MAJOR, 62},
        // Outside 0..127 or no scale: unchanged, whatever the root.
        {128, C, MAJOR, 128},
        {-1, C, MAJOR, -1},
        {-13, D, PENTATONIC_MAJOR, -13},
        {61, C, CHROMATIC, 61},
        {61, 5, 16, 61},
        {61, 3, -1, 61},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scale::quantize_note(c.pitch, c.root, c.scale), c.expected)
            << "pitch " << c.pitch << " root " << c.root << " scale " << c.scale;
}

// The degrees of each scale, read back from the pitches the quantiser leaves
// alone on C, then on F (root 5), so a wrong table row shows here.
TEST(QuantizeNote, KeepsExactlyTheScaleDegrees) {
    const std::vector<std::vector<std::int32_t>> degrees = {
        {},
        {0, 2, 4, 5, 7, 9, 11},
        {0, 2, 3, 5, 7, 8, 10},
        {0, 2, 3, 5, 7, 8, 11},
        {0, 2, 3, 5, 7, 9, 11},
        {0, 2, 4, 7, 9},
        {0, 3, 5, 7, 10},
        {0, 3, 5, 6, 7, 10},
        {0, 2, 3, 5, 7, 9, 10},
        {0, 1, 3, 5, 7, 8, 10},
        {0, 2, 4, 6, 7, 9, 11},
        {0, 2, 4, 5, 7, 9, 10},
        {0, 1, 3, 5, 6, 8, 10},
        {0, 2, 4, 6, 8, 10},
        {0, 2, 3, 5, 6, 8, 9, 11},
        {0, 1, 3, 4, 6, 7, 9, 10},
    };
    for (std::int32_t s = 1; s < 16; ++s) {
        for (std::int32_t root : {0, 5}) {
            std::vector<std::int32_t> kept;
            for (std::int32_t i = 0; i < 12; ++i)
                if (scale::quantize_note(48 + root + i, root, s) == 48 + root + i)
                    kept.push_back(i);
            EXPECT_EQ(kept, degrees[static_cast<std::size_t>(s)])
                << "scale " << s << " root " << root;
        }
    }
}

// Over every pitch, root and scale: the result stays in the pitch's octave,
// lands on a degree and no degree lies nearer around the circle.
TEST(QuantizeNote, ResultIsInScaleInSameOctaveAndNearest) {
    for (std::int32_t s = 1; s < 16; ++s) {
        for (std::int32_t root = 0; root < 12; ++root) {
            std::vector<bool> in_scale(12);
            for (std::int32_t c = 0; c < 12; ++c)
                in_scale[static_cast<std::size_t>(c)] =
                    scale::quantize_note(60 + c, root, s) == 60 + c;
            for (std::int32_t p = 0; p < 128; ++p) {
                const std::int32_t q = scale::quantize_note(p, root, s);
                const std::int32_t pc = floored_class(p);
                ASSERT_EQ(q - floored_class(q), p - pc) << p << " " << root << " " << s;
                ASSERT_TRUE(in_scale[static_cast<std::size_t>(floored_class(q))]);
                auto circle = [](std::int32_t a, std::int32_t b) {
                    const std::int32_t d = floored_class(a - b);
                    return d > 6 ? 12 - d : d;
                };
                for (std::int32_t c = 0; c < 12; ++c) {
                    if (in_scale[static_cast<std::size_t>(c)]) {
                        ASSERT_LE(circle(floored_class(q), pc), circle(c, pc));
                    }
                }
            }
        }
    }
}

// The root parameter is always 0..11; any other number acts as its pitch
// class rather than producing a pitch outside the scale.
TEST(QuantizeNote, RootOutsideTheOctaveActsAsItsPitchClass) {
    for (std::int32_t p = 0; p < 128; ++p) {
        EXPECT_EQ(scale::quantize_note(p, 14, MAJOR), scale::quantize_note(p, D, MAJOR));
        EXPECT_EQ(scale::quantize_note(p, -10, MAJOR), scale::quantize_note(p, D, MAJOR));
    }
}
