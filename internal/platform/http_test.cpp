#include <gtest/gtest.h>

#include "internal/platform/http.h"
