// The tests' byte values (testkit/bytes.h), with gtest, which the tests
// that use them expect.
#pragma once

#include <gtest/gtest.h>

#include "testkit/bytes.h"
