// Filled in by the page operations' owner.
#include "internal/store/store.h"
