// SPDX-License-Identifier: Apache-2.0
// Impression: maps each scanner pixel back through rotation, displacement and
// skin distortion into the master print, then applies contact area, ridge
// thickness for pressure and skin condition, skin marks, uneven contrast,
// smear, shading and sensor noise.
//
// The mapping, the contact edge and the contrast vary slowly, so they are
// worked out on a grid of 8 px cells and interpolated; only the ridge
// pattern, the skin marks and the noise are read for every pixel.
#include "synth/Impression.h"

#include <algorithm>
#include <cmath>

#include "synth/Random.h"

namespace synth {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPxPerMm = MasterPrint::kDpi / 25.4;
constexpr int kCell = 8;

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

float sampleNearest(const MasterPrint& m, const std::vector<float>& plane,
                    double x, double y) {
  if (x < 0 || y < 0 || x >= m.width || y >= m.height) return 0.0f;
  return plane[static_cast<size_t>(y) * m.width + static_cast<int>(x)];
}

double smoothstep(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

uint64_t impressionSeed(uint64_t fingerSeed, int impression) {
  return deriveSeed(
      fingerSeed ^ 0xA5A5A5A5ULL,
      1000 + static_cast<uint64_t>(static_cast<int64_t>(impression)));
}

// The most of a flat ridge's ink that 5x5 pixels of a smudge may hold.
constexpr double kSmudgeShare = 0.5;

// What the grid keeps for each node: where it lies in the master, how far
// into the contact area, and how dark ridges print there.
struct Node {
  float mx, my, contactR, tone;
};

// The drag direction a normal first impression (number 0) draws: the draws
// before it in impressionParams, replayed on that impression's stream.
double firstDragDraw(uint64_t fingerSeed) {
  Rng rng(impressionSeed(fingerSeed, 0));
  rng.normal(), rng.uniform(), rng.normal();  // shift across, up or down, up
  rng.normal();                               // rotation
  rng.uniform(), rng.uniform();               // pressure, skin
  return rng.uniform(0, 2 * kPi);
}

}  // namespace

ImpressionParams impressionParams(uint64_t fingerSeed, int impression,
                                  const ImpressionStyle& style) {
  const bool hard = style.hard;
  Rng rng(impressionSeed(fingerSeed, impression));
  ImpressionParams p;
  const double shift = hard ? 3.0 : 1.0, shiftMax = hard ? 7.0 : 2.5;
  p.shiftXMm = std::clamp(rng.normal(0, shift), -shiftMax, shiftMax);
  // Fingers tend to be put down a little above the window's centre; most
  // are pushed up so far that the tip's dome fills the window's top.
  // Careless placements scatter twice as far about the same spots.
  const double high = rng.uniform();
  p.shiftYMm =
      high < 0.65 ? std::clamp(rng.normal(hard ? -5.5 : -5.0, hard ? 2.4 : 1.0),
                               hard ? -9.5 : -6.8, -3.0)
                  : std::clamp(rng.normal(hard ? -1.5 : -2.5, shift), -shiftMax,
                               shiftMax);
  p.rotationDeg = hard ? std::clamp(rng.normal(0, 15.0), -45.0, 45.0)
                       : std::clamp(rng.normal(0, 5.5), -20.0, 20.0);
  p.pressure = hard ? (rng.uniform() < 0.5 ? rng.uniform(0.15, 0.35)
                                           : rng.uniform(0.75, 1.0))
                    : rng.uniform(0.25, 1.0);
  const double u = rng.uniform();
  const double dry = hard ? 0.35 : 0.15, wet = hard ? 0.7 : 0.85;
  p.skin = u < dry ? SkinCondition::Dry
                   : (u < wet ? SkinCondition::Normal : SkinCondition::Wet);
  // The skin outside the contact centre is dragged as the finger is put
  // down. A careful user puts it down the same way each time: the drag
  // points within 60 degrees of the finger's own direction (that of its
  // first impression), so two of its impressions differ by less than either
  // is dragged. A careless one drags it 0.8-2 mm any way.
  const double dragDraw = rng.uniform(0, 2 * kPi),
               drag = hard ? rng.uniform(0.8, 2.0) : rng.uniform(0.0, 0.6);
  double dragAngle = dragDraw;
  if (!hard) {
    const double own = firstDragDraw(fingerSeed);
    dragAngle = own + std::remainder(dragDraw - own, 2 * kPi) / 3.0;
  }
  p.dragXMm = drag * std::cos(dragAngle);
  p.dragYMm = drag * std::sin(dragAngle);
  p.distortionMm = hard ? rng.uniform(0.35, 0.75) : rng.uniform(0.1, 0.25);
  if (hard && rng.uniform() < 0.35) {
    p.smearMm = rng.uniform(0.2, 0.6);
    p.smearAngle = rng.uniform(0, kPi);
  }
  // Now and then the finger rests on one side: that side does not touch.
  if (rng.uniform() < (hard ? 0.2 : 0.15))
    p.sideLift = (rng.uniform() < 0.5 ? -1 : 1) *
                 (hard ? rng.uniform(0.2, 0.45) : rng.uniform(0.15, 0.35));
  p.noiseSeed = rng.next();
  // Partial contact of careful users, drawn last so that the placements
  // above stay as they were: 3 % off to one side, 3 % the tip only. A
  // tip-only contact still reaches 6.5-8.5 mm below the pad centre, and the
  // pad centre stays 0-2.5 mm above the window's centre, near where the
  // usual placements put it: the contact shows most of what they show
  // around the core, and the window's bottom stays bare.
  if (!hard) {
    const double partial = rng.uniform();
    const double side = rng.uniform() < 0.5 ? -1.0 : 1.0;
    const double far = rng.uniform(1.8, 2.8), tip = rng.uniform(6.5, 8.5),
                 down = rng.uniform(-2.5, 0.0);
    // One shortfall at a time: a partial contact rests flat.
    if (partial < 0.03) {
      p.shiftXMm = side * far;
      p.sideLift = 0;
    } else if (partial < 0.06) {
      p.tipContactMm = tip;
      p.shiftYMm = down;
      p.sideLift = 0;
    }
  }
  p.pores = style.pores, p.creases = style.creases, p.scars = style.scars;
  return p;
}

bool renderImpression(const MasterPrint& m, const ImpressionParams& p,
                      int width, int height, int dpi, unsigned char* out) {
  if (!out || width < 1 || height < 1 || width > kMaxSide ||
      height > kMaxSide || dpi < kMinDpi || dpi > kMaxDpi || m.ridges.empty())
    return false;

  Rng rng(p.noiseSeed);
  // Glass and sensors differ: most backgrounds are light, some grey, and
  // some captures have little contrast. Drawn first, so that the same
  // noise seed gives the same look whatever the skin. Dry skin prints
  // faint already: it never gets the faint look on top.
  const double look = rng.uniform();
  const double background =
      look < 0.25 ? rng.uniform(170, 200) : rng.uniform(200, 240);
  const double ridgeGrey = look > 0.85 && p.skin != SkinCondition::Dry
                               ? rng.uniform(65, 90)
                               : rng.uniform(20, 60);
  const double sensorNoise = rng.uniform(1.6, 3.2);
  const double scale =
      static_cast<double>(MasterPrint::kDpi) / dpi;  // master px per pixel
  const double rot = p.rotationDeg * kPi / 180.0;
  const double cr = std::cos(rot), sr = std::sin(rot);
  const double shiftX = p.shiftXMm * kPxPerMm, shiftY = p.shiftYMm * kPxPerMm;
  const double pressure = std::clamp(p.pressure, 0.0, 1.0);

  // Contact: the outline shrunk a little for a light touch, centred a little
  // off the pad centre, with an uneven edge. Its lower part runs on down the
  // pad, out of a scanner's window.
  const double contactX = m.centerX + rng.normal(0, 0.5) * kPxPerMm;
  const double contactY = m.centerY + rng.normal(0.3, 0.5) * kPxPerMm;
  const double contactScale = 0.86 + 0.14 * pressure;
  const double contactRx = m.halfWidth * contactScale;
  const double contactTop = m.halfHeightTop * contactScale;
  const double contactBottom =
      p.tipContactMm > 0
          ? std::min(m.halfHeightBottom, p.tipContactMm * kPxPerMm)
          : m.halfHeightBottom * (0.9 + 0.1 * pressure);
  // A finger resting on one side: the contact ends in a ragged, nearly
  // straight edge short of that side.
  const double side = p.sideLift < 0 ? -1.0 : 1.0;
  const double sideCut = std::min(0.9, std::fabs(p.sideLift));
  const SmoothNoise edgeNoise(rng.next(), m.width, m.height, 40.0);
  const SmoothNoise edgeRipple(rng.next(), m.width, m.height, 12.0);

  // Skin distortion: none near the contact centre, growing outwards.
  const SmoothNoise warpX(rng.next(), m.width, m.height, 110.0);
  const SmoothNoise warpY(rng.next(), m.width, m.height, 110.0);
  const double rigid = 2.5 * kPxPerMm, loose = 7.5 * kPxPerMm;
  const double dragX = p.dragXMm * kPxPerMm, dragY = p.dragYMm * kPxPerMm;
  const double warpAmp = p.distortionMm * kPxPerMm;

  // Ridge width: pressure and wet skin widen ridges; dry skin thins and
  // breaks them and prints faint; wet skin fills the valleys part way, in
  // wide areas with soft edges, through which the ridges still show.
  double bias = 0.3 * (pressure - 0.5);
  double breaks = 0, wetAll = 0, contrast = 0.75 + 0.25 * pressure;
  switch (p.skin) {
    case SkinCondition::Dry:
      bias += rng.uniform(-0.35, -0.15);
      breaks = rng.uniform(0.3, 0.55);
      contrast *= rng.uniform(0.55, 0.8);
      break;
    case SkinCondition::Normal:
      bias += rng.uniform(-0.1, 0.1);
      breaks = rng.uniform(0.0, 0.3);
      break;
    case SkinCondition::Wet:
      bias += rng.uniform(0.1, 0.25);
      wetAll = rng.uniform(0.2, 0.45);
      contrast *= rng.uniform(0.8, 0.95);
      break;
  }
  const SmoothNoise speckle(rng.next(), m.width, m.height, 4.5);
  // Skin texture: ridge edges meander a little (a shape over a few pixels)
  // and are rough only faintly, not drawn with a ruler nor speckled.
  const SmoothNoise grain(rng.next(), m.width, m.height, 2.2);
  const double roughness = rng.uniform(0.1, 0.16);
  const SmoothNoise blotch(rng.next(), m.width, m.height, 14.0);
  // The edges' shape and where ridges break belong to the skin: drawn from
  // the finger's seed, the same in every impression (only how far they
  // show changes).
  const SmoothNoise edgeShape(deriveSeed(m.spec.seed, 0xED6E), m.width,
                              m.height, 5.5);
  const SmoothNoise skinBreaks(deriveSeed(m.spec.seed, 0xB4EA), m.width,
                               m.height, 4.5);
  const double edgeAmp = rng.uniform(0.3, 0.42);
  // Blotchy pressure: some patches print fainter than others.
  const SmoothNoise patches(rng.next(), m.width, m.height, 45.0);
  const SmoothNoise broad(rng.next(), m.width, m.height, 120.0);
  const double patchAmp = rng.uniform(0.3, 0.55);
  // Wet smears and dry, broken patches with sharp edges, on some
  // impressions (most of those of wet or dry skin).
  const SmoothNoise patchShape(rng.next(), m.width, m.height, 45.0);
  const SmoothNoise patchDetail(rng.next(), m.width, m.height, 7.0);
  // A second scale, read on a turned grid, so that the outlines do not
  // follow the noise grid's rows and columns.
  const SmoothNoise patchTurn(rng.next(), 2.0 * (m.width + m.height),
                              2.0 * (m.width + m.height), 23.0);
  const double wetChance = p.skin == SkinCondition::Wet
                               ? 0.8
                               : (p.skin == SkinCondition::Normal ? 0.2 : 0.0);
  const double dryChance = p.skin == SkinCondition::Dry
                               ? 0.8
                               : (p.skin == SkinCondition::Normal ? 0.25 : 0.0);
  const double wetPatch = rng.uniform() < wetChance ? rng.uniform(0.6, 0.9) : 0;
  const double dryPatch = rng.uniform() < dryChance ? rng.uniform(0.6, 0.9) : 0;
  const double wetLevel = rng.uniform(0.4, 0.65),
               dryLevel = rng.uniform(0.3, 0.6);

  const SmoothNoise shading(rng.next(), width, height, 60.0);
  // Sensor grain: neighbouring pixels share part of their noise (a 3x3
  // binomial blur of white noise, with a third of it left white), as real
  // captures' pixels do.
  std::vector<float> grainPx(static_cast<size_t>(width) * height);
  {
    std::vector<float> white(grainPx.size()), rows(grainPx.size());
    for (float& v : white)
      v = static_cast<float>(rng.uniform() + rng.uniform() - 1.0);
    for (int v = 0; v < height; ++v)
      for (int u = 0; u < width; ++u) {
        const float* r = &white[static_cast<size_t>(v) * width];
        rows[static_cast<size_t>(v) * width + u] =
            r[std::max(0, u - 1)] + 2 * r[u] + r[std::min(width - 1, u + 1)];
      }
    for (int v = 0; v < height; ++v)
      for (int u = 0; u < width; ++u) {
        const size_t i = static_cast<size_t>(v) * width + u;
        grainPx[i] =
            0.65f * 0.25f *
                (rows[static_cast<size_t>(std::max(0, v - 1)) * width + u] +
                 2 * rows[i] +
                 rows[static_cast<size_t>(std::min(height - 1, v + 1)) * width +
                      u]) +
            0.35f * 1.5f * white[i];
      }
  }
  // Drawn whether shown or not, so leaving marks out changes nothing else.
  const double poreDepth = rng.uniform(0.8, 1.0) * (p.pores ? 1 : 0);

  // The grid of slowly varying values, one node every kCell window pixels.
  const int gw = width / kCell + 2, gh = height / kCell + 2;
  std::vector<Node> grid(static_cast<size_t>(gw) * gh);
  for (int j = 0; j < gh; ++j)
    for (int i = 0; i < gw; ++i) {
      // Window pixel -> fingertip frame (master pixels around its centre).
      const double wx = (i * kCell - width / 2.0) * scale - shiftX;
      const double wy = (j * kCell - height / 2.0) * scale - shiftY;
      double mx = m.centerX + cr * wx + sr * wy;
      double my = m.centerY - sr * wx + cr * wy;
      const double r = std::hypot(mx - contactX, my - contactY);
      const double looseness = smoothstep((r - rigid) / (loose - rigid));
      mx += looseness * (dragX + warpAmp * warpX.at(mx, my));
      my += looseness * (dragY + warpAmp * warpY.at(mx, my));
      const double ex = (mx - contactX) / contactRx;
      const double ey =
          (my - contactY) / (my < contactY ? contactTop : contactBottom);
      const double ax = std::fabs(ex), ay = std::fabs(ey);
      const double contactR =
          std::max(sideCut > 0 ? side * ex / (1.0 - sideCut) : 0.0,
                   my < contactY ? std::sqrt(ax * ax + ay * ay)
                                 : std::sqrt(std::sqrt(ax * ax * ax * ax +
                                                       ay * ay * ay * ay))) +
          0.06 * edgeNoise.at(mx, my) + 0.03 * edgeRipple.at(mx, my);
      // Ridges print fainter towards the contact edge and in light patches.
      const double fade = 0.5 + 0.5 * smoothstep((1.0 - contactR) / 0.3);
      const double tone =
          contrast * fade *
          std::clamp(1.0 - patchAmp * (0.6 * patches.at(mx, my) +
                                       0.4 * broad.at(mx, my) + 0.3),
                     0.25, 1.0);
      grid[static_cast<size_t>(j) * gw + i] = {
          static_cast<float>(mx), static_cast<float>(my),
          static_cast<float>(contactR), static_cast<float>(tone)};
    }

  // A smear reads the ridges along a short stroke and averages them.
  const int smearTaps = p.smearMm > 0 ? 7 : 1;
  const double smearDx = p.smearMm * kPxPerMm * std::cos(p.smearAngle);
  const double smearDy = p.smearMm * kPxPerMm * std::sin(p.smearAngle);

  // Below 500 dpi each pixel averages a few samples, against aliasing.
  const int sub =
      scale > 1.25 ? std::min(4, static_cast<int>(std::ceil(scale))) : 1;
  std::vector<float> inkPx(grainPx.size()), scratch(grainPx.size());
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      double ink = 0;
      for (int sy = 0; sy < sub; ++sy)
        for (int sx = 0; sx < sub; ++sx) {
          const double gx = (u + (sub > 1 ? (sx + 0.5) / sub : 0.0)) / kCell;
          const double gy = (v + (sub > 1 ? (sy + 0.5) / sub : 0.0)) / kCell;
          const int i = static_cast<int>(gx), j = static_cast<int>(gy);
          const float fx = static_cast<float>(gx - i),
                      fy = static_cast<float>(gy - j);
          const Node& a = grid[static_cast<size_t>(j) * gw + i];
          const Node& b = (&a)[1];
          const Node& c = (&a)[gw];
          const Node& d = (&a)[gw + 1];
          auto lerp = [&](float Node::*f) {
            const float top = a.*f + (b.*f - a.*f) * fx;
            const float bottom = c.*f + (d.*f - c.*f) * fx;
            return top + (bottom - top) * fy;
          };
          const double contactR = lerp(&Node::contactR);
          if (contactR >= 1.0) continue;
          const double mx = lerp(&Node::mx), my = lerp(&Node::my);
          // The contact edge is ragged: skin meets the glass in patches
          // there, so ridges break up at different places, not on a line.
          const double contact =
              smoothstep((1.0 - contactR) / 0.08 +
                         0.4 * speckle.at(mx + 37, my + 11) - 0.1) *
              sampleBilinear(m, m.mask, mx, my);
          if (contact <= 0) continue;
          double ridge = 0;
          if (smearTaps == 1) {
            ridge = sampleBilinear(m, m.ridges, mx, my);
          } else {
            for (int t = 0; t < smearTaps; ++t) {
              const double f = t / (smearTaps - 1.0) - 0.5;
              ridge += sampleBilinear(m, m.ridges, mx + f * smearDx,
                                      my + f * smearDy);
            }
            ridge /= smearTaps;
          }
          // Wetness here: all over wet skin, unevenly, and in wet areas
          // with soft edges some 15 px wide.
          double wet = wetAll > 0
                           ? wetAll * smoothstep(0.5 + 0.6 * blotch.at(mx, my))
                           : 0.0;
          double shape = 0;
          if (wetPatch > 0 || dryPatch > 0)
            shape = 0.8 * patchShape.at(mx, my) +
                    0.45 * patchTurn.at(0.8 * mx + 0.6 * my + m.height,
                                        0.8 * my - 0.6 * mx + m.width) +
                    0.2 * patchDetail.at(mx, my);
          if (wetPatch > 0)
            wet = std::max(
                wet, wetPatch * smoothstep((shape - wetLevel + 0.15) / 0.5));
          double k = std::clamp(0.5 + 0.9 * (ridge + bias + 0.35 * wet +
                                             edgeAmp * edgeShape.at(mx, my) +
                                             roughness * grain.at(mx, my)),
                                0.0, 1.0);
          if (breaks > 0)
            k *= 1.0 - breaks * smoothstep((0.75 * skinBreaks.at(mx, my) +
                                            0.25 * speckle.at(mx, my)) *
                                               1.6 -
                                           0.4);
          // Sweat fills the valleys part way: they print grey, the ridges
          // still darker.
          if (wet > 0) k += 0.45 * wet * (1.0 - k);
          if (wetPatch > 0 || dryPatch > 0) {
            if (dryPatch > 0) {
              // Dry skin barely touches: ridges break into bits.
              const double in = smoothstep((-shape - dryLevel) / 0.05);
              k *= 1.0 - in * dryPatch *
                             (0.5 + 0.5 * smoothstep(speckle.at(mx, my) + 0.5));
            }
          }
          k = std::max(
              k, static_cast<double>(sampleBilinear(m, m.incipient, mx, my)));
          if (poreDepth > 0)
            k *= 1.0 - poreDepth * sampleNearest(m, m.pores, mx, my);
          if (p.creases) k *= 1.0 - sampleNearest(m, m.creases, mx, my);
          // A slid finger blurs its ridges into a smudge, not into ink:
          // where the stroke averages them out, it prints paler, and
          // nowhere as dark as a ridge pressed still.
          if (smearTaps > 1)
            k = std::min(
                0.8, k * (0.6 + 0.4 * std::min(1.0, 1.6 * std::fabs(ridge))));
          if (p.scars) {
            const double s = sampleNearest(m, m.scars, mx, my);
            k = k * (1.0 - s) + s * 0.3 * (0.5 + 0.5 * blotch.at(mx, my));
          }
          ink += k * lerp(&Node::tone) * contact;
        }
      inkPx[static_cast<size_t>(v) * width + u] =
          static_cast<float>(sub > 1 ? ink / (sub * sub) : ink);
    }
  }
  // A slid finger smudges: where its smear leaves a 5x5 area of skin
  // nearly all inked (at more than kSmudgeShare of the ink a ridge pressed
  // flat there would give), the area is thinned evenly to that share, so
  // the smudge stays grey with the ridges showing through and never reads
  // as a solid dark spot.
  if (smearTaps > 1) {
    std::vector<float> fullPx(inkPx.size(), 0.0f);
    for (int v = 0; v < height; ++v)
      for (int u = 0; u < width; ++u) {
        const int i = std::min(u / kCell, gw - 2),
                  j = std::min(v / kCell, gh - 2);
        const float fx = static_cast<float>(u - i * kCell) / kCell,
                    fy = static_cast<float>(v - j * kCell) / kCell;
        const Node& a = grid[static_cast<size_t>(j) * gw + i];
        const Node& b = (&a)[1];
        const Node& c = (&a)[gw];
        const Node& d = (&a)[gw + 1];
        const float top = a.tone + (b.tone - a.tone) * fx;
        const float bottom = c.tone + (d.tone - c.tone) * fx;
        fullPx[static_cast<size_t>(v) * width + u] = top + (bottom - top) * fy;
      }
    std::vector<double> sum(static_cast<size_t>(width + 1) * (height + 1), 0);
    for (int v = 0; v < height; ++v)
      for (int u = 0; u < width; ++u)
        sum[static_cast<size_t>(v + 1) * (width + 1) + u + 1] =
            inkPx[static_cast<size_t>(v) * width + u] +
            sum[static_cast<size_t>(v) * (width + 1) + u + 1] +
            sum[static_cast<size_t>(v + 1) * (width + 1) + u] -
            sum[static_cast<size_t>(v) * (width + 1) + u];
    for (int v = 0; v < height; ++v)
      for (int u = 0; u < width; ++u) {
        const int u0 = std::max(0, u - 2), u1 = std::min(width, u + 3);
        const int v0 = std::max(0, v - 2), v1 = std::min(height, v + 3);
        const double mean = (sum[static_cast<size_t>(v1) * (width + 1) + u1] -
                             sum[static_cast<size_t>(v0) * (width + 1) + u1] -
                             sum[static_cast<size_t>(v1) * (width + 1) + u0] +
                             sum[static_cast<size_t>(v0) * (width + 1) + u0]) /
                            ((u1 - u0) * (v1 - v0));
        const size_t i = static_cast<size_t>(v) * width + u;
        const double limit = kSmudgeShare * fullPx[i];
        if (mean > limit && mean > 0)
          inkPx[i] = static_cast<float>(inkPx[i] * limit / mean);
      }
  }
  // The optics blur a little (a 3x3 binomial), so ridge edges are soft
  // ramps of a pixel or two, as on real captures; the sensor's noise comes
  // after.
  std::vector<float>& rows = scratch;
  for (int v = 0; v < height; ++v)
    for (int u = 0; u < width; ++u) {
      const float* r = &inkPx[static_cast<size_t>(v) * width];
      rows[static_cast<size_t>(v) * width + u] =
          0.25f *
          (r[std::max(0, u - 1)] + 2 * r[u] + r[std::min(width - 1, u + 1)]);
    }
  for (int v = 0; v < height; ++v)
    for (int u = 0; u < width; ++u) {
      const size_t i = static_cast<size_t>(v) * width + u;
      const double inkAvg =
          0.25 *
          (rows[static_cast<size_t>(std::max(0, v - 1)) * width + u] +
           2 * rows[i] +
           rows[static_cast<size_t>(std::min(height - 1, v + 1)) * width + u]);
      const double noise = 3.0 * grainPx[i];
      const double bg = background + 8.0 * shading.at(u, v);
      // Sensor noise is weak on the bare glass and strong where skin
      // touches it.
      const double grey =
          bg - inkAvg * (bg - ridgeGrey) + sensorNoise * (1.0 + inkAvg) * noise;
      out[i] =
          static_cast<unsigned char>(std::clamp(std::lround(grey), 0L, 255L));
    }
  return true;
}

}  // namespace synth
