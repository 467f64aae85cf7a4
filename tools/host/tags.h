// A tag layer above Driver, the way a SCADA host issues reads and writes: channels, units and tags
// from an INI file, tags polled at a scan rate and written on request. Each concern has its own header;
// this one brings them together.
#pragma once
#include "config_loader.h"
#include "tag_config.h"
#include "tag_runner.h"
#include "typed_text.h"
#include "unit_types.h"
#include "value_format.h"
#include "write_rules.h"
