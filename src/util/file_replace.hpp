#pragma once
// The durable-file module under its earlier name, for the callers that still
// include it; new code includes "util/durable.hpp".
#include "util/durable.hpp"
