/*
 * Turns a parsed command into one driver call, chosen by the type held in the command's variant.
 * The backends and both text sinks travel to the driver in one frame, and the driver's status goes
 * back to the caller unchanged.
 */
#include "mirvok_radar_cli/run.h"

#include <type_traits>
#include <utility>

#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli {

mirvok_radar_base::Status<CliError> run(Command command, const backend::Backends& backends,
                                        mirvok_radar_base::TextOut& out, mirvok_radar_base::TextOut& err) {
  // Both sinks are TextOut references, so the compiler would not notice them being swapped here.
  drivers::Frame frame{backends, out, err};
  return std::visit(
      [&](auto&& args) -> mirvok_radar_base::Status<CliError> {
        using A = std::decay_t<decltype(args)>;
        // Only the matching branch is instantiated for each type, so a driver need accept just its
        // own arguments.
        if constexpr (std::is_same_v<A, InfoArgs>) return drivers::info(args, frame);
        else if constexpr (std::is_same_v<A, DumpArgs>) return drivers::dump(args, frame);
        else if constexpr (std::is_same_v<A, RenderArgs>) return drivers::render(args, frame);
        else if constexpr (std::is_same_v<A, process::ProcessArgs>) return drivers::process(args, frame);
        else if constexpr (std::is_same_v<A, ProductsArgs>) return drivers::products(frame);
        else if constexpr (std::is_same_v<A, SectionArgs>) return drivers::section(args.args, frame);
        else if constexpr (std::is_same_v<A, GridArgs>) return drivers::grid(args.args, frame);
        else if constexpr (std::is_same_v<A, FetchArgs>) return drivers::fetch(std::move(args), frame);
        else if constexpr (std::is_same_v<A, ValidateArgs>) return drivers::validate(args, frame);
        else if constexpr (std::is_same_v<A, BenchArgs>) return drivers::bench(args, frame);
        else if constexpr (std::is_same_v<A, ConvertArgs>) return drivers::convert(args, frame);
        else if constexpr (std::is_same_v<A, PublishArgs>) return drivers::publish(args, frame);
        else {
          // A new alternative in the variant without a branch above lands here and stops the
          // build.
          static_assert(std::is_same_v<A, ServeArgs>, "every command has a driver");
          return drivers::serve(args, frame);
        }
      },
      std::move(command.args));
}

}  // namespace mirvok_radar_cli
