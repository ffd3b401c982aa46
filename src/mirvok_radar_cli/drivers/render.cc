// The render command (one field of one or more sweeps to PNG images).
#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/render/render.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> render(const RenderArgs& args, Frame& frame) {
  render::RenderArgs r;
  r.file = args.file;
  r.output = args.output;
  r.sweep = args.sweep;
  r.field = args.field;
  r.size = args.size;
  r.range_fraction = args.range_fraction;
  r.dealias = args.dealias;
  r.palette = args.palette;
  r.all_sweeps = args.all_sweeps;
  r.input = args.input;
  return render::run(r, frame.out, frame.err);
}

}  // namespace mirvok_radar_cli::drivers
