/*
 * Turns the JSON declarations of body-mounted cameras into checked CameraSpec values, and places
 * such a camera in the world for a given body pose. parse_cameras walks the array, has
 * parse_camera read each object's settings and fills in the name itself. A fault found in a camera
 * is raised as a Refusal and leaves parse_cameras as a runtime_error that begins with the camera's
 * label, so one bad entry rejects the whole array. camera_pose then relies on the mount rotation
 * derived during parsing.
 */
#include "camera.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <stdexcept>

namespace vsim {
namespace {

using json = nlohmann::json;

constexpr double kPi = 3.14159265358979323846;

// Carries the bare fault, without the camera's label. Being a type of its own, it lets
// parse_cameras catch just these and add the label, while other exceptions pass through unchanged.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double finite_number(const json& v, const std::string& what) {
    if (!v.is_number()) throw Refusal(what + " must be a number");
    double x = v.get<double>();
    // Mount positions and angles get no range check later, so this is what keeps NaN and infinity
    // out of the pose arithmetic.
    if (!std::isfinite(x)) throw Refusal(what + " must be finite");
    return x;
}

Vec3 triple(const json& c, const char* key, const Vec3& fallback) {
    auto it = c.find(key);
    if (it == c.end()) return fallback;
    if (!it->is_array() || it->size() != 3)
        throw Refusal(std::string("'") + key + "' must be an array of 3 numbers");
    Vec3 out;
    for (int i = 0; i < 3; ++i) out[i] = finite_number((*it)[i], std::string("'") + key + "'");
    return out;
}

unsigned side(const json& v, const char* what) {
    // Whole numbers only: a fractional or negative size is a typing error.
    if (!v.is_number_integer() && !(v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()))
        throw Refusal(std::string("resolution ") + what + " must be a whole number");
    // NaN has already failed the floor comparison above, but infinity passes it and is stopped by
    // this range. 64.0 is accepted like 64, while 64.5 is not.
    double x = v.get<double>();
    if (!(x >= 1 && x <= kMaxCameraSide))
        throw Refusal(std::string("resolution ") + what + " must be from 1 to " +
                      std::to_string(kMaxCameraSide));
    return static_cast<unsigned>(x);
}

CameraSpec parse_camera(const json& c) {
    if (!c.is_object()) throw Refusal("must be an object");
    static const std::set<std::string> known = {"name",  "kind",     "resolution",     "fov_deg",
                                                "range", "position", "orientation_deg"};
    for (const auto& item : c.items())
        // A misspelt key would silently leave a default in place.
        if (!known.count(item.key())) throw Refusal("unknown key '" + item.key() + "'");

    CameraSpec cam;
    auto kind = c.find("kind");
    if (kind == c.end() || !kind->is_string())
        throw Refusal("'kind' must be \"depth\", \"color\" or \"segmentation\"");
    const std::string k = kind->get<std::string>();
    if (k == "depth") {
        cam.kind = CameraSpec::Kind::Depth;
    } else if (k == "color") {
        cam.kind = CameraSpec::Kind::Color;
        // This has to come before "range" is read below: it replaces the 40 m default, and an
        // explicit range then replaces it in turn.
        cam.range = 80.0;
    } else if (k == "segmentation") {
        cam.kind = CameraSpec::Kind::Segmentation;
    } else {
        throw Refusal("unknown kind '" + k + "' (known: depth, color, segmentation)");
    }

    auto res = c.find("resolution");
    if (res == c.end() || !res->is_array() || res->size() != 2)
        throw Refusal("'resolution' must be [width, height]");
    cam.width = side((*res)[0], "width");
    cam.height = side((*res)[1], "height");
    // Two sides within their own limit can still be too large together: 4096 x 1024 is exactly
    // 4194304 pixels and passes, 4096 x 1025 is refused.
    if (static_cast<std::size_t>(cam.width) * cam.height > kMaxCameraPixels)
        throw Refusal("resolution " + std::to_string(cam.width) + " x " + std::to_string(cam.height) +
                      " exceeds " + std::to_string(kMaxCameraPixels) + " pixels");

    if (c.contains("fov_deg")) {
        double fov = finite_number(c["fov_deg"], "'fov_deg'");
        if (!(fov > 0 && fov < 180)) throw Refusal("'fov_deg' must be more than 0 and less than 180");
        cam.hfov = fov * (kPi / 180.0);
    }
    if (c.contains("range")) {
        cam.range = finite_number(c["range"], "'range'");
        if (!(cam.range > 0 && cam.range <= kMaxCameraRange))
            throw Refusal("'range' must be more than 0 and at most " + std::to_string(int(kMaxCameraRange)) +
                          " m");
    }
    cam.mount_position = triple(c, "position", cam.mount_position);
    Vec3 deg = triple(c, "orientation_deg", Vec3::Zero());
    cam.mount_euler = deg * (kPi / 180.0);
    // Roll about x acts first, then pitch about y, then yaw about z, all about the body's fixed
    // axes. A yaw of 90 degrees alone turns the camera's forward (1, 0, 0) into (0, 1, 0), the
    // body's left. The matrix must stay in step with mount_euler, which holds the same angles in
    // radians.
    cam.mount_rotation = (Eigen::AngleAxisd(cam.mount_euler.z(), Vec3::UnitZ()) *
                          Eigen::AngleAxisd(cam.mount_euler.y(), Vec3::UnitY()) *
                          Eigen::AngleAxisd(cam.mount_euler.x(), Vec3::UnitX()))
                             .toRotationMatrix();
    return cam;
}

}  // namespace

std::vector<CameraSpec> default_cameras() {
    CameraSpec depth;
    depth.name = "front_depth";
    depth.kind = CameraSpec::Kind::Depth;
    depth.width = 64;
    depth.height = 48;
    depth.range = 40.0;
    CameraSpec color;
    color.name = "front_rgb";
    color.kind = CameraSpec::Kind::Color;
    color.width = 96;
    color.height = 72;
    color.range = 80.0;
    return {depth, color};
}

std::vector<CameraSpec> parse_cameras(const json& cameras) {
    if (!cameras.is_array()) throw std::runtime_error("'cameras' must be an array");
    if (cameras.size() > kMaxCameras)
        throw std::runtime_error("at most " + std::to_string(kMaxCameras) + " cameras");
    std::vector<CameraSpec> out;
    std::set<std::string> names;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const json& c = cameras[i];
        std::string label = "camera " + std::to_string(i + 1);
        // contains() is asked first because operator[] on a const object requires the key to
        // exist. Without a string name the label stays the position, counted from 1.
        if (c.is_object() && c.contains("name") && c["name"].is_string())
            label = "camera '" + c["name"].get<std::string>() + "'";
        try {
            if (!c.is_object() || !c.contains("name") || !c["name"].is_string() ||
                c["name"].get<std::string>().empty())
                throw Refusal("needs a non-empty 'name'");
            CameraSpec cam = parse_camera(c);
            cam.name = c["name"].get<std::string>();
            // Checked after the camera's own settings, so a repeated name with a bad setting
            // reports the setting.
            if (!names.insert(cam.name).second) throw Refusal("is declared twice");
            out.push_back(std::move(cam));
        } catch (const Refusal& e) {
            throw std::runtime_error(label + ": " + e.what());
        }
    }
    return out;
}

// Chains camera to body to world, so the mount rotation stands on the right. The offset turns with
// the body: at (0, 0, 5) with a yaw of 90 degrees, a mount at (0.1, 0, 0) lands at (0, 0.1, 5).
// The attitude must be a unit quaternion, since the conversion to a matrix does not normalise it.
CameraPose camera_pose(const CameraSpec& cam, const Vec3& body_position,
                       const Eigen::Quaterniond& body_attitude) {
    CameraPose pose;
    Eigen::Matrix3d body = body_attitude.toRotationMatrix();
    pose.rotation = body * cam.mount_rotation;
    pose.position = body_position + body * cam.mount_position;
    return pose;
}

}  // namespace vsim
