#include "DexilFixture.h"
