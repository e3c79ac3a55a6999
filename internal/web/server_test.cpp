#include <gtest/gtest.h>

#include "internal/web/server.h"
