/*
 * Turns a procedure name and its msgpack arguments into a call on the one Simulation and packs the
 * result into the caller's buffer. call finds the name in the catalogue, checks the arguments
 * against the kinds listed there, takes the mutex and runs the handler, which can therefore index
 * and convert its arguments unchecked. Refusals travel as a thrown SimError. catch_up_wall_clock
 * moves the simulation on by real time under the same mutex, so a step of time and a call never
 * overlap.
 */
#include "procedures.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace vsim {
namespace {

using namespace wire;

// Argument kinds of the procedures.
enum class Arg { Text, Number, Int32 };

// The words complete the refusal "argument N of ... must be". The last return is reached only by a
// value outside the enumeration.
const char* arg_kind_name(Arg a) {
    switch (a) {
        case Arg::Text:
            return "a string";
        case Arg::Number:
            return "a number";
        case Arg::Int32:
            return "a 32-bit integer";
    }
    return "?";
}

// Whatever is neither Text nor Number is tested as Int32, so a new kind needs a branch of its own
// here.
bool has_kind(const msgpack::object& o, Arg a) {
    return a == Arg::Text ? is_text(o) : a == Arg::Number ? is_number(o) : is_int32(o);
}

std::string as_text(const msgpack::object& o) { return std::string(text_view(o)); }

// Where a procedure's handler writes: the packer and its buffer, plus a
// scratch buffer for pictures that lives as long as the procedures.
struct Reply {
    // pk writes into out, and some handlers also write floats to out directly. Both append to the
    // same message, so the order of the calls is the order on the wire.
    Packer& pk;
    OutBuffer& out;
    std::vector<unsigned char>& image;
};

using Handler = void (*)(Simulation&, const msgpack::object* args, Reply&);

// The array header carries the count, so exactly that many names have to follow it.
void pack_names(Packer& pk, const std::vector<std::string>& names) {
    pk.pack_array(static_cast<std::uint32_t>(names.size()));
    for (const auto& n : names) pk.pack(n);
}

// Reads four elements without a check; the catalogue entries that lead here list four numbers.
std::array<double, 4> four(const msgpack::object* a) {
    return {{as_number(a[0]), as_number(a[1]), as_number(a[2]), as_number(a[3])}};
}

// The mode is a template parameter so that each instance is a plain function that fits the Handler
// pointer, which has no room for a captured value.
template <Mode M>
void set_point(Simulation& sim, const msgpack::object* a, Reply& r) {
    sim.set_setpoint(M, four(a));
    r.pk.pack_nil();
}

// args serves as both the number of arguments and the kind of each, in order; an empty list means
// that the procedure takes none.
struct Procedure {
    std::vector<Arg> args;
    Handler run;
};

// The one list of the procedures. Each handler finishes its work before it
// packs, so a refusal (a thrown SimError) leaves no partial result behind.
const std::unordered_map<std::string_view, Procedure>& catalogue() {
    using A = const msgpack::object*;
    // Built on the first call and shared afterwards. The language makes that first construction
    // thread-safe, which counts because call looks names up before it takes the mutex. The keys
    // are views of string literals, which last as long as the program.
    static const std::unordered_map<std::string_view, Procedure> table = {
        {"get_available_worlds",
         {{}, [](Simulation& sim, A, Reply& r) { pack_names(r.pk, sim.world_names()); }}},
        {"get_current_world", {{}, [](Simulation& sim, A, Reply& r) { r.pk.pack(sim.current_world()); }}},
        {"load_world",
         {{Arg::Text},
          [](Simulation& sim, A a, Reply& r) {
              // An unknown world is answered with false, not with an error, so the client has to
              // look at the result.
              bool ok = sim.load_world(as_text(a[0]));
              r.pk.pack(ok);
          }}},
        {"get_procedural_locations",
         {{}, [](Simulation& sim, A, Reply& r) { pack_names(r.pk, sim.procedural_locations()); }}},
        {"set_procedural_location",
         {{Arg::Text, Arg::Number, Arg::Int32},
          [](Simulation& sim, A a, Reply& r) {
              sim.set_procedural_location(as_text(a[0]), as_number(a[1]), as_int32(a[2]));
              r.pk.pack_nil();
          }}},
        {"get_available_missions",
         {{}, [](Simulation& sim, A, Reply& r) { pack_names(r.pk, sim.mission_names()); }}},
        {"load_mission",
         {{Arg::Text},
          [](Simulation& sim, A a, Reply& r) {
              bool ok = sim.load_mission(as_text(a[0]));
              r.pk.pack(ok);
          }}},
        {"get_mission_info",
         {{},
          [](Simulation& sim, A, Reply& r) {
              auto info = sim.mission_info();
              // Eight elements of two widths: the first seven go out as 32-bit floats, the last as
              // a 64-bit one. The header, the loop bound and the last index have to change
              // together.
              r.pk.pack_array(8);
              for (int i = 0; i < 7; ++i) pack_f32(r.out, static_cast<float>(info[i]));
              pack_f64(r.out, info[7]);
          }}},
        {"start_mission",
         {{},
          [](Simulation& sim, A, Reply& r) {
              sim.start_mission();
              r.pk.pack_nil();
          }}},
        {"get_mission_state",
         {{}, [](Simulation& sim, A, Reply& r) { r.pk.pack(sim.poll_mission_state()); }}},
        {"get_metric_results", {{}, [](Simulation& sim, A, Reply& r) { r.pk.pack(sim.metric_results()); }}},
        {"cancel_task",
         {{},
          [](Simulation& sim, A, Reply& r) {
              sim.cancel();
              r.pk.pack_nil();
          }}},
        {"get_camera_names",
         {{}, [](Simulation& sim, A, Reply& r) { pack_names(r.pk, sim.camera_names()); }}},
        {"get_image",
         {{Arg::Text},
          [](Simulation& sim, A a, Reply& r) {
              // Fills the shared scratch buffer, so the size can be taken only afterwards. The
              // size is written in the binary header and must match the length of the body that
              // follows.
              auto wh = sim.image(as_text(a[0]), r.image);
              auto size = static_cast<std::uint32_t>(r.image.size());
              r.pk.pack_array(3);
              r.pk.pack(wh.first);
              r.pk.pack(wh.second);
              r.pk.pack_bin(size);
              r.pk.pack_bin_body(reinterpret_cast<const char*>(r.image.data()), size);
          }}},
        {"get_drone_state",
         {{},
          [](Simulation& sim, A, Reply& r) {
              auto s = sim.drone_state();
              // Must equal the number of values in drone_state's result: the loop packs however
              // many there are, and a different count would garble the rest of the message.
              r.pk.pack_array(18);
              for (float v : s) pack_f32(r.out, v);
          }}},
        {"set_reference_thrust",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Throttle>}},
        {"set_reference_rate",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Rate>}},
        {"set_reference_attitude",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Attitude>}},
        {"set_reference_velocity",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Velocity>}},
        {"set_reference_position",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Position>}},
    };
    return table;
}

}  // namespace

void Procedures::catch_up_wall_clock() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock, so that two callers cannot store their times out of order. The steady
    // clock is not moved by changes to the system time.
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - last_wall_).count();
    // Stored before the simulation advances, so the time spent advancing is part of the next
    // interval. Calls at 1.000 s and 1.020 s advance it by 0.020 s.
    last_wall_ = now;
    sim_.advance_wall(elapsed);
}

// params has to be a msgpack array, as its array member is read directly. The name, count and
// kinds are all checked before the mutex is taken, so a malformed call neither waits for the
// simulation nor touches it.
void Procedures::call(std::string_view name, const msgpack::object& params, OutBuffer& out) {
    auto it = catalogue().find(name);
    if (it == catalogue().end()) throw SimError("unknown procedure " + quote_name(name));
    const auto& kinds = it->second.args;
    if (params.via.array.size != kinds.size())
        throw SimError(quote_name(name) + " takes " + std::to_string(kinds.size()) + " argument(s), got " +
                       std::to_string(params.via.array.size));
    const msgpack::object* a = params.via.array.ptr;
    // Stops at the first argument of the wrong kind and counts from 1 in the message, so a[0] is
    // reported as argument 1.
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (!has_kind(a[i], kinds[i]))
            throw SimError("argument " + std::to_string(i + 1) + " of " + quote_name(name) + " must be " +
                           arg_kind_name(kinds[i]));
    // Held until the result is packed, because the handlers share image_ as well as the
    // simulation.
    std::lock_guard<std::mutex> lock(mutex_);
    Packer pk(out);
    Reply reply{pk, out, image_};
    it->second.run(sim_, a, reply);
}

}  // namespace vsim
