// SPDX-License-Identifier: Apache-2.0
// Impression: maps each scanner pixel back through rotation, displacement and
// skin distortion into the master print, then applies contact area, ridge
// thickness for pressure and skin condition, shading and sensor noise.
#include "simulator/synth/Impression.h"

#include <algorithm>
#include <cmath>

#include "simulator/synth/Random.h"

namespace synth {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPxPerMm = MasterPrint::kDpi / 25.4;

float sampleBilinear(const MasterPrint& m, const std::vector<float>& plane,
                     double x, double y) {
  if (x < 0 || y < 0 || x >= m.width - 1 || y >= m.height - 1) return 0.0f;
  const int ix = static_cast<int>(x), iy = static_cast<int>(y);
  const float fx = static_cast<float>(x - ix), fy = static_cast<float>(y - iy);
  const float* r0 = &plane[static_cast<size_t>(iy) * m.width + ix];
  const float* r1 = r0 + m.width;
  const float top = r0[0] + (r0[1] - r0[0]) * fx;
  const float bottom = r1[0] + (r1[1] - r1[0]) * fx;
  return top + (bottom - top) * fy;
}

double smoothstep(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

}  // namespace

ImpressionParams impressionParams(uint64_t fingerSeed, int impression) {
  Rng rng(deriveSeed(
      fingerSeed ^ 0xA5A5A5A5ULL,
      1000 + static_cast<uint64_t>(static_cast<int64_t>(impression))));
  ImpressionParams p;
  p.shiftXMm = std::clamp(rng.normal(0, 1.2), -2.5, 2.5);
  p.shiftYMm = std::clamp(rng.normal(0, 1.2), -2.5, 2.5);
  p.rotationDeg = std::clamp(rng.normal(0, 6.0), -15.0, 15.0);
  p.pressure = rng.uniform(0.25, 1.0);
  const double u = rng.uniform();
  p.skin = u < 0.2 ? SkinCondition::Dry
                   : (u < 0.8 ? SkinCondition::Normal : SkinCondition::Wet);
  const double dragAngle = rng.uniform(0, 2 * kPi),
               drag = rng.uniform(0.0, 0.6);
  p.dragXMm = drag * std::cos(dragAngle);
  p.dragYMm = drag * std::sin(dragAngle);
  p.distortionMm = rng.uniform(0.1, 0.35);
  p.noiseSeed = rng.next();
  return p;
}

bool renderImpression(const MasterPrint& m, const ImpressionParams& p,
                      int width, int height, int dpi, unsigned char* out) {
  if (!out || width < 1 || height < 1 || width > kMaxSide ||
      height > kMaxSide || dpi < kMinDpi || dpi > kMaxDpi || m.ridges.empty())
    return false;

  Rng rng(p.noiseSeed);
  const double scale =
      static_cast<double>(MasterPrint::kDpi) / dpi;  // master px per pixel
  const double rot = p.rotationDeg * kPi / 180.0;
  const double cr = std::cos(rot), sr = std::sin(rot);
  const double shiftX = p.shiftXMm * kPxPerMm, shiftY = p.shiftYMm * kPxPerMm;

  // Contact: an ellipse inside the outline that grows with pressure, centred
  // a little off the pad centre, with an uneven edge.
  const double contactX = m.centerX + rng.normal(0, 0.6) * kPxPerMm;
  const double contactY = m.centerY + rng.normal(0.5, 0.6) * kPxPerMm;
  const double contactScale = 0.8 + 0.22 * p.pressure;
  const double contactRx = m.halfWidth * contactScale;
  const double contactRy =
      0.5 * (m.halfHeightTop + m.halfHeightBottom) * contactScale;
  const SmoothNoise edgeNoise(rng.next(), m.width, m.height, 40.0);

  // Skin distortion: none near the contact centre, growing outwards.
  const SmoothNoise warpX(rng.next(), m.width, m.height, 110.0);
  const SmoothNoise warpY(rng.next(), m.width, m.height, 110.0);
  const double rigid = 2.5 * kPxPerMm, loose = 7.5 * kPxPerMm;
  const double dragX = p.dragXMm * kPxPerMm, dragY = p.dragYMm * kPxPerMm;
  const double warpAmp = p.distortionMm * kPxPerMm;

  // Ridge width: pressure and wet skin widen ridges; dry skin thins and
  // breaks them; wet skin also clogs some valleys.
  double bias = 0.25 * (p.pressure - 0.5);
  double breaks = 0, clog = 0;
  switch (p.skin) {
    case SkinCondition::Dry:
      bias += rng.uniform(-0.45, -0.25);
      breaks = rng.uniform(0.4, 0.8);
      break;
    case SkinCondition::Normal:
      bias += rng.uniform(-0.1, 0.15);
      breaks = rng.uniform(0.0, 0.2);
      break;
    case SkinCondition::Wet:
      bias += rng.uniform(0.25, 0.5);
      clog = rng.uniform(0.2, 0.45);
      break;
  }
  const SmoothNoise speckle(rng.next(), m.width, m.height, 4.5);
  const SmoothNoise blotch(rng.next(), m.width, m.height, 14.0);

  const double background = rng.uniform(215, 245);
  const double ridgeGrey = rng.uniform(15, 55);
  const double sensorNoise = rng.uniform(3, 8);
  const SmoothNoise shading(rng.next(), width, height, 60.0);

  // Below 500 dpi each pixel averages a few samples, against aliasing.
  const int sub =
      scale > 1.25 ? std::min(4, static_cast<int>(std::ceil(scale))) : 1;
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      double ink = 0;
      for (int sy = 0; sy < sub; ++sy)
        for (int sx = 0; sx < sub; ++sx) {
          // Window pixel -> fingertip frame (master pixels around its centre).
          const double wx =
              ((u + (sx + 0.5) / sub) - width / 2.0) * scale - shiftX;
          const double wy =
              ((v + (sy + 0.5) / sub) - height / 2.0) * scale - shiftY;
          double mx = m.centerX + cr * wx + sr * wy;
          double my = m.centerY - sr * wx + cr * wy;
          const double r = std::hypot(mx - contactX, my - contactY);
          const double looseness = smoothstep((r - rigid) / (loose - rigid));
          mx += looseness * (dragX + warpAmp * warpX.at(mx, my));
          my += looseness * (dragY + warpAmp * warpY.at(mx, my));

          const double ex = (mx - contactX) / contactRx,
                       ey = (my - contactY) / contactRy;
          const double contactR =
              std::sqrt(ex * ex + ey * ey) + 0.06 * edgeNoise.at(mx, my);
          const double contact = smoothstep((1.0 - contactR) / 0.05) *
                                 sampleBilinear(m, m.mask, mx, my);
          if (contact <= 0) continue;
          const double ridge = sampleBilinear(m, m.ridges, mx, my);
          double k = std::clamp(0.5 + 1.1 * (ridge + bias), 0.0, 1.0);
          if (breaks > 0)
            k *= 1.0 - breaks * smoothstep(speckle.at(mx, my) * 1.6 - 0.4);
          if (clog > 0)
            k = std::max(k, clog * smoothstep(blotch.at(mx, my) * 2.0 - 0.6));
          ink += k * contact;
        }
      const double inkAvg = sub > 1 ? ink / (sub * sub) : ink;
      const double noise =
          (rng.uniform() + rng.uniform() + rng.uniform() - 1.5) * 2.0;
      const double bg = background + 8.0 * shading.at(u, v);
      const double grey = bg - inkAvg * (bg - ridgeGrey) + sensorNoise * noise;
      out[static_cast<size_t>(v) * width + u] =
          static_cast<unsigned char>(std::clamp(std::lround(grey), 0L, 255L));
    }
  }
  return true;
}

}  // namespace synth
