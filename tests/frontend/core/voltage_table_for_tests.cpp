// The voltage display table as the system utilities define it, for the
// codec tests until those utilities are linked in.
#include <array>
#include <cstddef>

namespace {
// One entry of the table: a displayed voltage and the lower voltage paired with it.
struct Row {
    double shown;
    double threshold;
};
std::array<Row, 201> build() {
    // Both ends are inclusive, and d is how far the threshold lies below the shown value. The
    // spans must cover 0 to 199 without a gap, since an index left out would stay at zero.
    struct Span {
        int from, to;
        double d;
    } spans[] = {
        {0, 22, 0.1},     {23, 24, 0.15},   {25, 25, 0.1},    {26, 26, 0.15},   {27, 30, 0.1},
        {31, 32, 0.15},   {33, 33, 0.2},    {34, 35, 0.15},   {36, 36, 0.2},    {37, 37, 0.15},
        {38, 39, 0.2},    {40, 42, 0.15},   {43, 49, 0.2},    {50, 50, 0.15},   {51, 79, 0.2},
        {80, 80, 0.25},   {81, 81, 0.2},    {82, 82, 0.3},    {83, 86, 0.25},   {87, 88, 0.3},
        {89, 89, 0.25},   {90, 112, 0.3},   {113, 114, 0.35}, {115, 115, 0.3},  {116, 117, 0.35},
        {118, 119, 0.4},  {120, 120, 0.35}, {121, 149, 0.4},  {150, 150, 0.5},  {151, 151, 0.45},
        {152, 152, 0.5},  {153, 153, 0.45}, {154, 175, 0.5},  {176, 176, 0.55}, {177, 177, 0.5},
        {178, 178, 0.6},  {179, 180, 0.55}, {181, 181, 0.6},  {182, 182, 0.55}, {183, 184, 0.6},  {185, 185, 0.5},
        {186, 199, 0.6},
    };
    std::array<Row, 201> t{};
    // Index 0 gives 10.1 shown and 10.0 threshold; index 199 gives 30.0 and 29.4.
    for (const auto& s : spans)
        for (int i = s.from; i <= s.to; ++i) t[i] = {10.1 + 0.1 * i, 10.1 + 0.1 * i - s.d};
    // No span reaches the last index, so it repeats 30.0 and 29.4.
    t[200] = t[199];
    return t;
}
const std::array<Row, 201> kTable = build();
}  // namespace

// Valid indexes are 0 to 200; a negative one turns into a huge size_t, so at() throws
// std::out_of_range.
double voltageTableDisplay(int index) { return kTable.at(static_cast<size_t>(index)).shown; }
double voltageTableThreshold(int index) { return kTable.at(static_cast<size_t>(index)).threshold; }
