// Where the read hands its kept metadata messages to the metadata decoders and the passthrough
// into extra variables: MetadataMessages (handle, attach) and the passthrough's attrs and vector.
#pragma once

#include "mirvok_radar_io_nexrad/passthrough/conventions.h"
#include "mirvok_radar_io_nexrad/passthrough/metadata_messages.h"
