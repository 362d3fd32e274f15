#pragma once
// Exact ray-cast pictures of a scene.
#include "camera.hpp"
#include "scene.hpp"

#include <cstdint>
#include <vector>

namespace vsim {

// Segmentation images hold one of these per pixel.
enum SegmentationClass : std::uint8_t {
    kSegNothing = 0,  // sky, or nothing within range
    kSegGround = 1,
    kSegCylinder = 2,  // trees, poles
    kSegBox = 3,       // buildings, crates, vehicles
};

// Fills `out` with the picture's bytes (cam.image_bytes() of them): depth as
// little-endian float32 metres, colour as RGB8, segmentation as one class
// byte; rows top first, pixels left to right. Pure: the same scene and pose
// give the same bytes.
void render(const Scene& scene, const CameraSpec& cam, const CameraPose& pose,
            std::vector<unsigned char>& out);

}  // namespace vsim
