#pragma once

#include <string_view>

// Version comparisons of the update decision; each answers -1, 0 or 1 for less, equal, greater.

// Four numbers read like "%d.%d.%d.%d": reading stops at the first part that is not a number, and the
// parts not read count as 0. Numbers beyond the int range are clamped.
int CompareDottedVersion(std::string_view a, std::string_view b);
// Parts split at '.' (the empty text is one empty part), each read as a leading integer (0 when none);
// only as many parts as the shorter text has are compared, so "1.2" equals "1.2.5".
int ComparePartwise(std::string_view a, std::string_view b);
