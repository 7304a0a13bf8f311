/*
 * Checks the arithmetic of vectors, matrices and points against results worked out by hand. Two
 * conventions that callers have to know are pinned down: rotateZ turns by twice the angle it is
 * given, and setRotateV turns the opposite way from the usual right-handed form. Some cases pass
 * one object as both input and output, so those operations must not overwrite an operand they
 * still need.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "game/APoint.h"
#include "game/Matrix.h"
#include "game/Vector.h"

using game::APoint;
using game::Matrix;
using game::Rect;
using game::Vector;

namespace {

// Compares component by component with an absolute tolerance; an eps of 0 demands equal values.
void expectNear(const Vector& v, float x, float y, float z, float eps = 1e-5f) {
    EXPECT_NEAR(v.x, x, eps);
    EXPECT_NEAR(v.y, y, eps);
    EXPECT_NEAR(v.z, z, eps);
}

TEST(VectorTest, NormalizeLeavesZeroVectorAndIsZeroIsExact) {
    Vector v;
    v.normalize();
    EXPECT_TRUE(v.isZero());
    EXPECT_FALSE(Vector(0, 0, -0.0001f).isZero());

    Vector w(3, 0, 4);
    w.normalize();
    expectNear(w, 0.6f, 0, 0.8f);
}

TEST(VectorTest, RotateZTurnsByTwiceTheAngle) {
    struct Case {
        float degrees;
        Vector in;
        Vector out;
    };
    // Only the 45 degree case shows the direction, a quarter turn counterclockwise; a half turn
    // looks the same either way.
    for (const Case& c : {Case{90, {1, 0, 5}, {-1, 0, 5}}, Case{45, {1, 0, 0}, {0, 1, 0}},
                          Case{90, {0, 2, -1}, {0, -2, -1}}, Case{0, {1, 2, 3}, {1, 2, 3}}}) {
        SCOPED_TRACE(c.degrees);
        Vector v = c.in;
        v.rotateZ(c.degrees);
        expectNear(v, c.out.x, c.out.y, c.out.z, 1e-4f);
    }
}

TEST(VectorTest, ArithmeticChangesTheReceiverInPlace) {
    Vector v(1, 2, 3);
    v.addMultiply(Vector(1, 1, 1), 2);
    expectNear(v, 3, 4, 5);
    v.addFraction(Vector(2, 4, 8), 2);
    expectNear(v, 4, 6, 9);
    v.subtract(Vector(4, 6, 9));
    EXPECT_TRUE(v.isZero());
    EXPECT_FLOAT_EQ(Vector(1, 2, 3).dot(Vector(4, -5, 6)), 12);
}

TEST(VectorTest, CrossProductIsRightEvenWhenTheReceiverIsAnOperand) {
    Vector x(1, 0, 0);
    const Vector y(0, 1, 0);
    Vector r;
    r.crossU(x, y);
    expectNear(r, 0, 0, 1);
    // If crossU stored x before computing z, U's x of 1 would already be 0 and z would come out as
    // 0 * 1 - 0 * 0 = 0.
    x.crossU(x, y); // the receiver is U
    expectNear(x, 0, 0, 1);
}

TEST(MatrixTest, TransformWithTheSameVectorAsSourceAndDestination) {
    Matrix m;
    m.setRotateV(Vector(0, 0, 1), 0.7f);
    // Set after setRotateV, which resets the translation to 0.
    m.m03 = 3, m.m13 = -2, m.m23 = 1;
    const Vector source(1.5f, -2, 4);
    Vector separate;
    m.transPointSource(source, separate);
    Vector same = source;
    m.transPointSource(same, same);
    expectNear(same, separate.x, separate.y, separate.z, 0);
}

TEST(MatrixTest, RotationIsTheTransposedFormClockwiseAboutTheAxis) {
    Matrix m;
    m.m03 = 9; // overwritten: the translation becomes 0
    m.setRotateV(Vector(0, 0, 1), static_cast<float>(M_PI / 2));
    Vector p(1, 0, 0);
    m.transPointSource(p, p);
    expectNear(p, 0, -1, 0); // the usual right-handed form would give (0, 1, 0)
}

TEST(MatrixTest, MultiplyAppliesTheOtherMatrixFirst) {
    Matrix rotate;
    rotate.setRotateV(Vector(0, 0, 1), static_cast<float>(M_PI / 2));
    Matrix translate;
    translate.m03 = 1;
    Matrix m = rotate;
    // The opposite order would turn the origin in place and then move it, giving (1, 0, 0).
    m.multiplyMatrix(translate);
    Vector p;
    m.transPointSource(p, p);
    expectNear(p, 0, -1, 0); // moved to (1, 0, 0), then turned
}

TEST(MatrixTest, ViewTransformRewritesUpAndRightAndMovesThePositionToTheOrigin) {
    Matrix m;
    m.m01 = 42; // every entry is overwritten
    Vector up(0, 0, 1);
    Vector right(7, 7, 7);
    const Vector position(0, -10, 5);
    // The old value of right plays no part: look x up = (0, 1, 0) x (0, 0, 1) = (1, 0, 0).
    m.setViewTransPosition(position, Vector(0, 1, 0), up, right);
    expectNear(right, 1, 0, 0);
    expectNear(up, 0, 0, 1);

    Vector p = position;
    m.transPointSource(p, p);
    expectNear(p, 0, 0, 0);
    Vector ahead(0, -7, 5); // 3 inches along the look direction
    m.transPointSource(ahead, ahead);
    expectNear(ahead, 0, 0, -3);
}

TEST(APointTest, InsideCountsEdgesAndRejectsNaN) {
    const Rect r = {-25.5f, -45.5f, 25.5f, 45.5f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        APoint p;
        bool inside;
    };
    // Comparisons with NaN are false, so inside has to ask whether the point is within the bounds;
    // asking whether it is beyond them would let NaN in.
    for (const Case& c :
         {Case{{0, 0}, true}, Case{{-25.5f, 45.5f}, true}, Case{{25.5f, -45.5f}, true},
          Case{{25.6f, 0}, false}, Case{{0, -45.6f}, false}, Case{{nan, 0}, false}, Case{{0, nan}, false}}) {
        SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
        EXPECT_EQ(c.p.inside(r), c.inside);
    }
}

} // namespace
