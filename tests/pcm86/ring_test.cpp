#include "pcm86_fixture.h"
