#pragma once
/// Shortest decimal texts of floats, as every JSON text of the program writes
/// them: the fewest digits that read back to the same value, plain notation
/// for magnitudes from 1e-6 up to 1e21 ("12.0", "0.001234"), exponent form
/// beyond ("1e30", "1.5e-7").

#include <string>

namespace app_lib::record {

/// Appends the shortest text of a finite 32-bit float. Non-finite values
/// give "NaN", "inf" or "-inf" (JSON writers print null instead).
void append_f32(std::string& out, float v);
/// Appends the shortest text of a finite 64-bit float, same rules.
void append_f64(std::string& out, double v);

[[nodiscard]] std::string format_f32(float v);
[[nodiscard]] std::string format_f64(double v);

}  // namespace app_lib::record
