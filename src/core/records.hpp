#pragma once
// Plain records that cross between the simulator and Python.
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace veskari {

using Vector3 = Eigen::Matrix<float, 3, 1>;

struct MissionInfo {
    double mission_time = 0.0;
    Vector3 start_position = Vector3::Zero();
    Vector3 end_position = Vector3::Zero();
    float goal_heading = 0.0f;
};

struct VehicleState {
    Vector3 position = Vector3::Zero();
    Vector3 velocity = Vector3::Zero();
    Vector3 acceleration = Vector3::Zero();
    Vector3 orientation = Vector3::Zero();
    Vector3 angularRate = Vector3::Zero();
    Vector3 angularAcceleration = Vector3::Zero();
};

struct ImageResult {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;
};

enum class ControllerReferenceType : std::int32_t {
    Throttle = 0,
    Rate = 1,
    Attitude = 2,
    Velocity = 3,
    Position = 4,
};

// Set-points are owned and destroyed through their own class, so the base has
// no virtual destructor: get_type() is its only virtual slot.
class ControllerReference {
public:
    virtual ControllerReferenceType get_type() const = 0;

protected:
    // The Python binding's holder type for the base names this deleter. The base
    // has no constructor there, so no holder of the base ever owns an object.
    friend struct std::default_delete<ControllerReference>;

    ControllerReference() = default;
    ControllerReference(const ControllerReference&) = default;
    ControllerReference& operator=(const ControllerReference&) = default;
    ~ControllerReference() = default;
};

class ThrottleControllerReference final : public ControllerReference {
public:
    ControllerReferenceType get_type() const override { return ControllerReferenceType::Throttle; }
    float throttle_1 = 0.0f, throttle_2 = 0.0f, throttle_3 = 0.0f, throttle_4 = 0.0f;
};

class RateControllerReference final : public ControllerReference {
public:
    ControllerReferenceType get_type() const override { return ControllerReferenceType::Rate; }
    float roll_rate = 0.0f, pitch_rate = 0.0f, yaw_rate = 0.0f, z = 0.0f;
};

class AttitudeControllerReference final : public ControllerReference {
public:
    ControllerReferenceType get_type() const override { return ControllerReferenceType::Attitude; }
    float roll = 0.0f, pitch = 0.0f, yaw = 0.0f, z = 0.0f;
};

class VelocityControllerReference final : public ControllerReference {
public:
    ControllerReferenceType get_type() const override { return ControllerReferenceType::Velocity; }
    float vx = 0.0f, vy = 0.0f, vz = 0.0f, yaw = 0.0f;
};

class PositionControllerReference final : public ControllerReference {
public:
    ControllerReferenceType get_type() const override { return ControllerReferenceType::Position; }
    float x = 0.0f, y = 0.0f, z = 0.0f, yaw = 0.0f;
};

}  // namespace veskari
