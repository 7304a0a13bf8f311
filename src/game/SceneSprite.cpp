/*
 * Works out what the sprite scene shows, leaving the drawing to the caller. The order, shadow and
 * score functions compute from their arguments alone, and the flag shadowPoint returns is the kind
 * sceneDrawOrder needs for slotting in shadows. The texture functions instead read and change
 * GameGlobals, so asking for a texture can also start or end an animation.
 */
#include "game/SceneSprite.h"

#include <algorithm>
#include <cmath>

#include "game/GameBase.h"
#include "platform/Timer.h"

namespace game {

namespace {

// A fixed-capacity list of record numbers with the moves the ordering needs.
struct OrderList {
    SceneOrder at{};
    int size = 0;

    int find(int record) const {
        for (int i = 0; i < size; ++i) {
            if (at[static_cast<size_t>(i)] == record)
                return i;
        }
        return -1;
    }
    void erase(int index) {
        for (int i = index; i + 1 < size; ++i)
            at[static_cast<size_t>(i)] = at[static_cast<size_t>(i + 1)];
        --size;
    }
    // Needs 0 <= index <= size and a free slot, as nothing here checks the capacity. Seven bodies
    // plus three shadows fill the ten slots exactly.
    void insert(int index, int record) {
        for (int i = size; i > index; --i)
            at[static_cast<size_t>(i)] = at[static_cast<size_t>(i - 1)];
        at[static_cast<size_t>(index)] = record;
        ++size;
    }
    // The record must be in the list. The index counts places after the record has been taken out.
    void move(int record, int index) {
        const int from = find(record);
        erase(from);
        insert(index, record);
    }
    void swapRecords(int a, int b) {
        std::swap(at[static_cast<size_t>(find(a))], at[static_cast<size_t>(find(b))]);
    }
};

void stopTimer(std::shared_ptr<plat::Timer>& timer) {
    if (timer)
        timer->invalidate();
    timer.reset();
}

} // namespace

SceneOrder sceneDrawOrder(const SceneDepths& d) {
    OrderList order;
    for (int r = FloorRecord; r <= BallRecord; ++r)
        order.insert(order.size, r);

    // A far paddle above the table near the net stands in front of it.
    if (d.headToHead || (d.landscape && std::fabs(d.farPaddle.y) < 45 && d.farPaddle.z > d.tableHeight))
        order.swapRecords(FarPaddleRecord, TableRecord);

    // The ball starts last, so this puts it just under the near paddle when it is farther away: 5,
    // 6 becomes 6, 5.
    if (d.ballDepth < d.nearPaddleDepth)
        order.move(BallRecord, order.find(NearPaddleRecord));

    // Side -1 with y -10 gives 10, the far half. Slot 4 is the net's even after the swap above,
    // which only exchanges slots 2 and 3.
    if (static_cast<float>(d.side) * d.ball.y > 0)
        order.move(BallRecord, 4); // on the far half: behind the net

    // Two passes let a ball behind the net sink past both table and far paddle, whichever comes
    // first. From 2, 3, 6 a low ball gives 2, 6, 3, then 6, 2, 3 if it is also beyond the paddle.
    // Elsewhere its neighbour is the net or near paddle, so nothing moves.
    if (d.landscape) {
        for (int pass = 0; pass < 2; ++pass) {
            const int at = order.find(BallRecord);
            if (at < 1)
                break;
            const int before = order.at[static_cast<size_t>(at - 1)];
            if ((before == FarPaddleRecord && d.ballDepth < d.farPaddleDepth) ||
                (before == TableRecord && d.ball.z < d.tableHeight))
                std::swap(order.at[static_cast<size_t>(at - 1)], order.at[static_cast<size_t>(at)]);
        }
    }

    const std::pair<int, bool> shadows[] = {{BallShadowRecord, d.ballShadowOnTable},
                                            {NearPaddleShadowRecord, d.nearPaddleShadowOnTable},
                                            {FarPaddleShadowRecord, d.farPaddleShadowOnTable}};
    // Each shadow goes directly above its surface, pushing up those already there. With all three
    // on the floor the order is floor, far paddle's, near paddle's, ball's.
    for (const auto& [record, onTable] : shadows)
        order.insert(order.find(onTable ? TableRecord : FloorRecord) + 1, record);
    return order.at;
}

bool shadowPoint(const Vector& body, const Rect* tableRect, float tableHeight, Vector& shadow) {
    shadow = body;
    // A null rectangle counts as no table, so the shadow falls to the floor at z 0.
    const bool onTable = tableRect && APoint{body.x, body.y}.inside(*tableRect);
    shadow.z = onTable ? tableHeight : 0;
    return onTable;
}

int arcadeScoreSprites(int score, float w2, float sh, std::array<HudSprite, 7>& out) {
    static constexpr float kX[6] = {728, 769, 812, 863, 906, 949};
    static constexpr int kPlace[6] = {100000, 10000, 1000, 100, 10, 1};
    score = std::clamp(score, 0, 999999);
    // Stays at the units place when every digit is zero, so a score of 0 still draws one digit.
    int first = 5;
    for (int i = 0; i < 6; ++i) {
        if (score / kPlace[i] % 10 != 0) {
            first = i;
            break;
        }
    }
    int n = 0;
    for (int i = first; i < 6; ++i) {
        out[static_cast<size_t>(n++)] = {TextureIndex::SmallDigit + score / kPlace[i] % 10, w2 + kX[i],
                                         sh - 40};
        // Reached only from 1000 up: 12345 starts at place 1 and writes 1, 2, comma, 3, 4, 5, six
        // sprites, while 950 starts at place 3 and skips the comma.
        if (i == 2)
            out[static_cast<size_t>(n++)] = {TextureIndex::Comma, w2 + 837, sh - 50};
    }
    return n;
}

int ballTexture(GameBase& base, bool ballActive, bool headToHead) {
    if (!ballActive)
        return TextureIndex::BallTrans;
    if (!GameGlobals.ballAnimationOn || headToHead)
        return TextureIndex::Ball;
    int frame = GameGlobals.ballFrame;
    // -1 means not started. Only the local frame becomes 0 here; this function does not write
    // ballFrame itself.
    if (frame == -1) {
        GameGlobals.ballFrameStep = 1;
        base.setupBallTimer();
        frame = 0;
    }
    if (frame < 0 || frame >= BallFrameCount)
        frame = 0;
    return TextureIndex::Ball + frame;
}

int netTexture(GameBase& base) {
    if (!GameGlobals.netAnimating)
        return TextureIndex::Net;
    // Checked before the texture is indexed, so frame 2 ends the shake instead of reaching the
    // ball's textures. Resetting to -1 lets the next shake start afresh.
    if (GameGlobals.netFrame >= NetShakeFrames) {
        stopTimer(GameGlobals.netFrameTimer);
        GameGlobals.netFrame = -1;
        GameGlobals.netAnimating = 0;
        return TextureIndex::Net;
    }
    if (GameGlobals.netFrame < 0) {
        base.setupNetTimer();
        GameGlobals.netFrame = 0;
        return TextureIndex::Net;
    }
    return TextureIndex::Net + GameGlobals.netFrame;
}

int nearPaddleTexture(GameBase& base, int design, bool hasHitFrames) {
    const int still = TextureIndex::NearPaddle + design;
    // Without hit frames this returns before touching the flag, frame or timer.
    if (!GameGlobals.paddleAnimating || !hasHitFrames)
        return still;
    if (GameGlobals.paddleFrame >= PaddleHitFrames) {
        stopTimer(GameGlobals.paddleFrameTimer);
        GameGlobals.paddleFrame = -1;
        GameGlobals.paddleAnimating = 0;
        return still;
    }
    if (GameGlobals.paddleFrame < 0) {
        base.setupPaddleTimer();
        // Set after the timer call, so the hit begins at frame 0 whatever that call left here.
        GameGlobals.paddleFrame = 0;
        return TextureIndex::NearPaddleHit;
    }
    return TextureIndex::NearPaddleHit + GameGlobals.paddleFrame;
}

} // namespace game
