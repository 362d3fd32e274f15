#pragma once
// Cameras fixed to the body. A world file may declare its own; a world that
// declares none gets the two default cameras.
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace vsim {

using Vec3 = Eigen::Vector3d;

struct CameraSpec {
    enum class Kind { Depth, Color, Segmentation };
    std::string name;
    Kind kind = Kind::Depth;
    unsigned width = 64, height = 48;
    double hfov = 1.5707963267948966;           // rad, horizontal
    double range = 40.0;                        // m of planar depth; nothing is seen beyond
    Vec3 mount_position = Vec3(0.1, 0.0, 0.0);  // body frame
    Vec3 mount_euler = Vec3::Zero();            // roll, pitch, yaw relative to the body
    Eigen::Matrix3d mount_rotation = Eigen::Matrix3d::Identity();  // camera to body

    std::size_t bytes_per_pixel() const { return kind == Kind::Depth ? 4 : kind == Kind::Color ? 3 : 1; }
    std::size_t image_bytes() const { return static_cast<std::size_t>(width) * height * bytes_per_pixel(); }
};

// Limits of a declared camera.
constexpr unsigned kMaxCameraSide = 4096;
constexpr std::size_t kMaxCameraPixels = 2048 * 2048;
constexpr std::size_t kMaxCameras = 16;
constexpr double kMaxCameraRange = 1000.0;  // m

// front_depth (64 x 48 depth) and front_rgb (96 x 72 colour).
std::vector<CameraSpec> default_cameras();

// The "cameras" array of a world file; throws std::runtime_error naming the
// camera and the fault for an impossible declaration.
std::vector<CameraSpec> parse_cameras(const nlohmann::json& cameras);

// Where a camera is and how it is turned in the world.
struct CameraPose {
    Vec3 position;
    Eigen::Matrix3d rotation;  // camera to world: columns are forward, left, up
};

CameraPose camera_pose(const CameraSpec& cam, const Vec3& body_position,
                       const Eigen::Quaterniond& body_attitude);

}  // namespace vsim
