#pragma once
// A temporary folder removed with everything in it when the test ends: the
// one the test programs share.

#include "../../support/test_support.hpp"
