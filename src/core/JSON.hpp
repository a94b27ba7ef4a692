#pragma once
// Pieces of the JSON answers that the model and the servlets print straight
// into a response stream, and the reading of boolean request parameters.
// Reentrant, no lock. Not yurn's JSON parser (yurn/src/json/JSON).

#include <cstdint>

namespace yurn {
class Bit;
class OutputStream;
}  // namespace yurn

namespace ostrane::JSON {

// Prints the object member "name":["m1","m2",...] with the members of set in
// ascending order, each a decimal number in double quotes, "," between them;
// "name":[] for an empty set. The name is printed as it is, unescaped. The
// set's own walk (rewind, next) is left alone.
void printArray(yurn::OutputStream &out, const char *name, const yurn::Bit &set);

// Prints value as a JSON number with decimals digits after the point ("%.*f"),
// or null when it is NaN or infinite, which JSON cannot hold. Raises
// AssertException for decimals outside 0 to 17.
void printReal(yurn::OutputStream &out, double value, int decimals);

// The truth of a request parameter: "true", "on" and "1" in any letter case,
// as the whole value; false for anything else and for null.
bool parseBoolParameterValue(const char *value) noexcept;

}  // namespace ostrane::JSON
