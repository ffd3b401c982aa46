// Must not compile: the error of a Result is dropped (checked by the test nodiscard_result).
#include "mirvok_radar_base/result.h"

mirvok_radar_base::Result<int, int> may_fail() { return mirvok_radar_base::fail(1); }

void caller() { may_fail(); }
