// Numbers with one decimal, always written with a decimal point, whatever locale the process runs in: a
// desktop toolkit that sets the user's locale must not turn "3.4 s" into "3,4 s" in log lines, nor keep a
// ",0" that the Dutch texts leave off.
#pragma once

#include <string>

namespace kestrove::appshared::texts {

// `value` rounded to one decimal ("%.1f" in the C locale): 3.44 gives "3.4", 2 gives "2.0".
std::string one_decimal(double value);
// The seconds as log lines write them: one decimal, then " s"; a negative value is written as 0.
std::string seconds_text(double seconds);

}  // namespace kestrove::appshared::texts
