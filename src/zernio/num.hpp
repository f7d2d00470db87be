#pragma once
// Zernio sends its figures either as JSON numbers or as quoted decimals
// ("12.5"), and now and then as something that is neither. A figure is only
// ever shown, summed or compared, so an unreadable one counts as 0 instead of
// failing the whole answer.

#include <nlohmann/json.hpp>

namespace qa {

// A figure as read from Zernio: 64-bit floating point, always finite.
using Num = double;

// Reads one JSON value as a figure: a number, or a text holding a decimal
// (an exponent is allowed). null, an empty text, anything else that does not
// read as a number, and values that are not finite ("NaN", "Infinity",
// overflowing exponents) all read as 0. Never fails.
Num readNum(const nlohmann::json& value);

// The same for the text of a JSON value.
Num readNumText(std::string_view jsonText);

}  // namespace qa
