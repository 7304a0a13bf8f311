// The tournament ladder: ten fixed tournaments of eight countries, the player seeded into slot 0,
// the bracket drawn round by round with flags and star badges, the next match-up or the
// congratulations below it, and the trophy that turns after a won final. The rounds themselves
// are decided by the game when a tournament match ends (GameGlobals.ladder).
#include <algorithm>
#include <cstdio>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/OpponentRoster.h"
#include "game/PingPongCore.h"
#include "menus/LocalizedPattern.h"
#include "menus/MenuViewController.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace menus {

using game::GameGlobals;
using plat::ui::TextAlignment;
using plat::ui::View;

namespace {

// Keeps the bracket in GameGlobals and redraws it from there. initializeLadder loads the seeds of
// the chosen tournament, setupLadder puts the player in and rebuilds the views, and
// takeLadderOpponent then reads slot 1 and refreshes the text below; the order matters, because
// setupLadder may replace a seed and creates the labels anew. The trophy pictures must be loaded
// before initTournament, which uses the resting one. After a won tournament setMatchupText starts
// a repeating timer that turns the trophy, and stopping it takes effect on the timer's next tick.
constexpr double kLadderY = 462;
constexpr double kTrophyInterval = 1.0 / 15;
constexpr int kRounds = 4;
constexpr int kSlots = 8;
constexpr double kStarDrop = 18; // the badge sits under its flag's centre
constexpr const char* kMatchupPattern = "%@ VS. %@";
constexpr const char* kTournamentPattern = "%@ %d";
constexpr const char* kNoAlternate =
    "menus: no country of %d star(s) is free for the ladder; country %d gives way to country %d";
constexpr const char* kBadLadderCountry = "menus: ladder slot holds %d, not a country; left empty";

// The flag centres of each round (round 0 the quarter-finals, 3 the champion): x, then the slots' y.
struct RoundCoords {
    int x;
    // The rounds lie one after another in the shared array: 0, then 0 + 8 = 8, 8 + 4 = 12 and 12 +
    // 2 = 14, which makes 15 entries in all. A changed count moves every later start.
    int first; // index of the round's first entry in GameGlobals.ladderCoords
    std::array<int, kSlots> y;
    // How many entries of y are real; the rest are zero and must not be read as positions.
    int count;
};
constexpr std::array<RoundCoords, kRounds> kRoundCoords = {{
    {75, 0, {22, 80, 149, 208, 274, 331, 402, 460}, 8},
    {311, 8, {49, 177, 300, 425}, 4},
    {538, 12, {116, 370}, 2},
    {760, 14, {236}, 1},
}};

const plat::Color kGreen = plat::Color::rgba(0.2, 0.9, 0.3);

// Country 0 stands for "none picked" and -1 for an empty slot, so both are rejected here.
bool isCountry(int country) {
    return country >= 1 && country < game::CountryCount;
}

// Gives 0 for a number that is not in the roster, which drawLadderFlag takes as "no badge".
int starLevel(int country) {
    return game::isOpponentIndex(country) ? game::OpponentRoster[static_cast<size_t>(country)].starLevel : 0;
}

// Looks at the live first round, including substitutes already put in, so two replacements cannot
// pick the same country.
bool inRoundZero(int country) {
    const auto& seeds = GameGlobals.ladder[0];
    return std::find(seeds.begin(), seeds.end(), country) != seeds.end();
}

} // namespace

// Row n - 1 belongs to tournament n. The first entry of a row gives way to the player in
// setupLadder, and the second is the first opponent: in tournament 1 the player meets country 4,
// unless the player picked 4 and a substitute took its place.
const std::array<std::array<int, 8>, MenuViewController::kTournaments> MenuViewController::kTournamentSeeds =
    {{
        {1, 4, 7, 10, 13, 15, 19, 20},
        {2, 3, 5, 6, 9, 14, 17, 18},
        {3, 4, 8, 11, 15, 16, 18, 20},
        {1, 2, 5, 7, 12, 13, 16, 17},
        {1, 4, 5, 8, 9, 10, 14, 19},
        {2, 3, 6, 7, 11, 16, 17, 20},
        {5, 8, 9, 12, 13, 15, 17, 18},
        {6, 7, 10, 11, 14, 16, 18, 19},
        {9, 11, 13, 14, 15, 16, 17, 18},
        {13, 14, 15, 16, 17, 18, 19, 20},
    }};

// ---- building the screen -------------------------------------------------------------------

void MenuViewController::initTrophyAnimation() {
    // The filled list marks the work as done, so the pictures are loaded once.
    if (!_trophyAnimImages.empty())
        return;
    trophyOff = image("trophy-off").value_or(plat::Image{});
    // A missing picture still adds an empty image, which keeps the list index equal to the frame
    // number.
    for (int frame = 0; frame < kTrophyFrames; ++frame)
        _trophyAnimImages.push_back(image(plat::format("trophy%d", frame)).value_or(plat::Image{}));
}

void MenuViewController::initTournament() {
    const game::Globals& g = GameGlobals;
    auto ladder = std::make_shared<plat::ui::ImageView>(image("ladder-bg").value_or(plat::Image{}));
    // Without a background picture the view would have no size, and the flags and buttons are
    // placed in its coordinates.
    if (ladder->image().isNull())
        ladder->setBounds(plat::Rect(0, 0, 992, 616));
    // The centre starts two screen widths along, so the ladder waits off to the right until it is
    // moved in.
    ladder->setCenter({2.0 * g.screenWidth, kLadderY});
    ladder->setTag(LadderTag);
    ladder->setUserInteractionEnabled(true);
    view_->addSubview(ladder);

    auto trophy = std::make_shared<plat::ui::ImageView>(trophyOff);
    trophy->setCenter({880, 233});
    trophy->setTag(TrophyTag);
    trophy->setUserInteractionEnabled(false);
    ladder->addSubview(trophy);
    initLadderElements();
}

// Called when the screen is first built and again from each setupLadder, which removes these views
// beforehand; otherwise they would pile up.
void MenuViewController::initLadderElements() {
    View* ladder = viewWithTag(LadderTag);
    if (!ladder)
        return;
    const std::string& font = GameGlobals.labelFontName;
    initLabel(*ladder, -1, text("QuarterFinalsKey"), plat::Color::white(), -20, -63, 190, 60, 18,
              TextAlignment::Center, font, false);
    initLabel(*ladder, -1, text("SemiFinalsKey"), plat::Color::white(), 217, -63, 190, 60, 18,
              TextAlignment::Center, font, true);
    initLabel(*ladder, -1, text("FinalsKey"), plat::Color::white(), 445, -63, 190, 60, 18,
              TextAlignment::Center, font, false);
    initLabel(*ladder, MatchHeaderTag, text("MatchHeaderKey"), kGreen, 37, 542, 620, 28, 20,
              TextAlignment::Center, font, false);
    initLabel(*ladder, CongratulationsTag, text("CongratulationsKey"), plat::Color::white(), 37, 556, 620, 28,
              20, TextAlignment::Center, font, false)
        ->setHidden(true);
    initLabel(*ladder, MatchupTag, "", plat::Color::white(), 37, 570, 620, 28, 20, TextAlignment::Center,
              font, false);
    // Tag 12 is the "Next on the ladder" case of buttonPress.
    initButton(*ladder, butSmallOff, text("NextButtonKey"), 12, 765, 533, 190, 69);
}

// ---- the bracket ---------------------------------------------------------------------------

void MenuViewController::initializeLadder() {
    game::Globals& g = GameGlobals;
    // Two counters for the same start: tournamentRound counts from 1, while ladderRound is an
    // index into the ladder and counts from 0.
    g.tournamentRound = 1;
    g.ladderRound = 0;
    // Copies the row, so substitutions made by setupLadder change only the live ladder and the
    // table stays as it is. A number outside the table leaves the old seeds in place.
    if (g.tournamentNumber >= 1 && g.tournamentNumber <= kTournaments)
        g.ladder[0] = kTournamentSeeds[static_cast<size_t>(g.tournamentNumber - 1)];
    // -1 marks a slot whose country is not decided yet; drawTournamentFlag skips it.
    for (int r = 1; r < kRounds; ++r)
        g.ladder[static_cast<size_t>(r)].fill(-1);
}

// Must run for a round before its flags are drawn, since the drawing code reads the shared array
// and not the table. Round 1, for example, fills entries 8 to 11.
void MenuViewController::getLadderCoordsByRound(int round) {
    if (round < 0 || round >= kRounds)
        return;
    const RoundCoords& c = kRoundCoords[static_cast<size_t>(round)];
    for (int i = 0; i < c.count; ++i)
        GameGlobals.ladderCoords[static_cast<size_t>(c.first + i)] = {c.x, c.y[static_cast<size_t>(i)]};
}

// Searches from the highest number down for a country of equal stars that is not among the seeds,
// and returns -1 if there is none.
int MenuViewController::getAlternateTeam(int country) const {
    const int stars = starLevel(country);
    for (int n = game::CountryCount - 1; n >= 1; --n)
        if (n != country && starLevel(n) == stars && !inRoundZero(n))
            return n;
    return -1;
}

int MenuViewController::getUnusedTeam(int skip, int first, int last) const {
    // The limits are clamped to real country numbers, so a wide range cannot reach 0 or run past
    // the last country.
    for (int n = std::min(last, game::CountryCount - 1); n >= std::max(first, 1); --n)
        if (n != skip && !inRoundZero(n))
            return n;
    return -1;
}

// Returns null when nothing was drawn; drawTournamentFlag relies on that to keep the position for
// the next country.
std::shared_ptr<View> MenuViewController::drawLadderFlag(int country, plat::Point centre, bool withStars) {
    View* ladder = viewWithTag(LadderTag);
    if (!ladder || !isCountry(country)) {
        plat::logf(kBadLadderCountry, country);
        return nullptr;
    }
    const game::Globals& g = GameGlobals;
    const std::shared_ptr<plat::Image>& loaded = g.flagImages[static_cast<size_t>(country)];
    // Uses the picture already held in GameGlobals and loads it by name only when there is none.
    auto flag = std::make_shared<plat::ui::ImageView>(
        loaded ? *loaded : image(plat::format("flag%d", country)).value_or(plat::Image{}));
    flag->setCenter(centre);
    flag->setUserInteractionEnabled(false);
    ladder->addSubview(flag);
    const int stars = starLevel(country);
    if (withStars && stars > 0) {
        // The badge of s stars is "star(s - 1)".
        const std::shared_ptr<plat::Image>& badgeImage = g.starImages[static_cast<size_t>(stars - 1)];
        auto badge = std::make_shared<plat::ui::ImageView>(
            badgeImage ? *badgeImage : image(plat::format("star%d", stars - 1)).value_or(plat::Image{}));
        badge->setCenter({centre.x, centre.y + kStarDrop});
        badge->setUserInteractionEnabled(false);
        ladder->addSubview(badge);
    }
    return flag;
}

void MenuViewController::setupLadder() {
    View* ladder = viewWithTag(LadderTag);
    if (!ladder)
        return;
    // A copy of the list, because removing views changes the ladder's own list during the loop.
    const std::vector<std::shared_ptr<View>> old = ladder->subviews();
    for (const auto& v : old)
        if (v->tag() != TrophyTag)
            v->removeFromSuperview();
    initLadderElements();

    game::Globals& g = GameGlobals;
    if (g.tournamentRound < 1)
        return;
    // The loop draws every round up to the current one. In tournament round 3 it draws the
    // quarter-finals, the semi-finals and the final.
    const int rounds = std::min(g.tournamentRound, kRounds);
    for (int r = 0; r < rounds; ++r) {
        getLadderCoordsByRound(r);
        if (r > 0) {
            drawTournamentFlag(kRoundCoords[static_cast<size_t>(r)].count, r);
            continue;
        }
        auto selector = std::make_shared<View>(plat::Rect(148, 555, 403, 55));
        selector->setTag(TournamentSelectorTag);
        selector->setUserInteractionEnabled(true);
        // Hidden until setMatchupText decides; it is shown only in the first round.
        selector->setHidden(true);
        ladder->addSubview(selector);
        initButton(*selector, image("but-left").value_or(plat::Image{}), "", 42, 0, 0, 55, 55);
        initButton(*selector, image("but-right").value_or(plat::Image{}), "", 43, 348, 0, 55, 55);
        initLabel(*selector, TournamentLabelTag, "", kGreen, 41, 14, 319, 24, 20, TextAlignment::Center,
                  g.labelFontName, false);
        // Finds the label by its tag, so the selector and its label must already be in the ladder.
        setupTournamentSelectView();

        // The player takes slot 0; a seed of the player's own country gives way to another of
        // the same strength (or, should none be free, to any free country).
        auto& seeds = g.ladder[0];
        // With tournament 1 and country 7 picked, slot 2 holds 7 and gets a substitute, and slot 0
        // then changes from 1 to 7. On a repeated call slot 0 itself matches, is replaced for a
        // moment and gets the picked country back below, so the row ends up the same.
        for (int& slot : seeds) {
            if (slot != g.pickedCountry)
                continue;
            int alternate = getAlternateTeam(slot);
            if (alternate == -1) {
                alternate = getUnusedTeam(slot, 1, game::CountryCount - 1);
                plat::logf(kNoAlternate, starLevel(slot), slot, alternate);
            }
            // Can be -1 if no country is free at all; drawLadderFlag then logs it and leaves the
            // place empty.
            slot = alternate;
        }
        seeds[0] = g.pickedCountry;
        for (int i = 0; i < kSlots; ++i) {
            // Before the player picks a country (the Tournament button draws the ladder first),
            // the player's slot is empty: nothing to draw, nothing wrong.
            if (i == 0 && g.pickedCountry == 0)
                continue;
            const auto& at = g.ladderCoords[static_cast<size_t>(i)];
            drawLadderFlag(seeds[static_cast<size_t>(i)],
                           {static_cast<double>(at[0]), static_cast<double>(at[1])}, i > 0);
        }
    }
}

// Draws the occupied slots of a later round packed together, in slot order. The first argument is
// ignored; the number of places comes from kRoundCoords.
void MenuViewController::drawTournamentFlag(int, int round) {
    if (round < 1 || round >= kRounds)
        return;
    game::Globals& g = GameGlobals;
    const RoundCoords& c = kRoundCoords[static_cast<size_t>(round)];
    int drawn = 0;
    for (int slot = 0; slot < kSlots && drawn < c.count; ++slot) {
        const int country = g.ladder[static_cast<size_t>(round)][static_cast<size_t>(slot)];
        if (country == -1)
            continue;
        const auto& at = g.ladderCoords[static_cast<size_t>(c.first + drawn)];
        // A country that cannot be drawn does not use up a position, so the next one moves into
        // it.
        if (!drawLadderFlag(country, {static_cast<double>(at[0]), static_cast<double>(at[1])}, drawn >= 1))
            continue;
        // The second flag drawn becomes the opponent. setupLadder goes through the rounds in
        // rising order, so the latest round with two flags has the last word; the champion's round
        // has one place and never gets here.
        if (drawn == 1) {
            g.setOpponentCountry(country);
            if (g.core)
                g.core->setOpponentIndex(country);
            setMatchupText();
        }
        ++drawn;
    }
}

// ---- the lower part: match-up, congratulations, tournament selector ------------------------

void MenuViewController::setMatchupText() {
    game::Globals& g = GameGlobals;
    auto* matchup = dynamic_cast<plat::ui::Label*>(viewWithTag(MatchupTag));
    // The player's name goes into the first place of the pattern and the opponent's into the
    // second, so both countries must be set before this call.
    const std::string line =
        fillPattern(kMatchupPattern, {text(plat::format("FlagKey%d", g.playerCountry)),
                                      text(plat::format("FlagKey%d", g.opponentCountry))});
    // A won tournament shows the congratulations in place of the other three parts and starts the
    // anthem and the trophy.
    if (g.tournamentOutcome == 1) {
        setViewHidden(TournamentSelectorTag, true);
        setViewHidden(CongratulationsTag, false);
        setViewHidden(MatchHeaderTag, true);
        setViewHidden(MatchupTag, true);
        if (delegate_)
            delegate_->playAnthem();
        startTrophyAnim();
        // The champion's paddle was unlocked with the final's result (MatchEnd): the screen only
        // shows it, so a final left before this screen keeps it too.
        return;
    }
    // Any other outcome also ends a turning trophy left over from an earlier win.
    resetTrophy();
    setViewHidden(CongratulationsTag, true);
    const bool firstRound = g.tournamentRound == 1;
    setViewHidden(TournamentSelectorTag, !firstRound);
    setViewHidden(MatchHeaderTag, firstRound);
    if (matchup) {
        // In later rounds the header fills 542 to 570 and the match-up starts right below it. The
        // first round has no header, so the match-up moves up into its place and leaves the space
        // below to the selector.
        matchup->setFrame(plat::Rect(37, firstRound ? 542 : 570, 620, 28));
        matchup->setText(line);
    }
    setViewHidden(MatchupTag, false);
}

void MenuViewController::setupTournamentSelectView() {
    if (auto* label = dynamic_cast<plat::ui::Label*>(viewWithTag(TournamentLabelTag))) {
        std::string line = fillPattern(kTournamentPattern, {text("TournamentKey")});
        // fillPattern is given only the word, so the number goes in here; a line without the mark
        // is shown unchanged.
        const size_t at = line.find("%d");
        if (at != std::string::npos)
            line.replace(at, 2, std::to_string(GameGlobals.tournamentNumber));
        label->setText(line);
    }
}

void MenuViewController::changeTournament(int step) {
    game::Globals& g = GameGlobals;
    int number = g.tournamentNumber + step;
    // The numbers form a ring: 10 + 1 = 11 becomes 1, and 1 - 1 = 0 becomes 10.
    if (number > kTournaments)
        number = 1;
    else if (number <= 0)
        number = kTournaments;
    g.tournamentNumber = number;
    // Changing the tournament starts it over at round 1 with fresh seeds. The opponent is taken
    // last, because setupLadder may have put a substitute into slot 1.
    initializeLadder();
    setupLadder();
    takeLadderOpponent();
}

// The opponent of the round to play (slot 1), handed to the rules, and the match-up below.
void MenuViewController::takeLadderOpponent() {
    game::Globals& g = GameGlobals;
    // A ladderRound outside the table leaves the opponent as it was; the rules and the text still
    // get that country.
    if (g.ladderRound >= 0 && g.ladderRound < kRounds)
        g.setOpponentCountry(g.ladder[static_cast<size_t>(g.ladderRound)][1]);
    if (g.core)
        g.core->setOpponentIndex(g.opponentCountry);
    setMatchupText();
}

// ---- showing and leaving -------------------------------------------------------------------

void MenuViewController::slideLadderTo(double x, double duration) {
    // The x value is where the ladder's centre ends up. buttonPress moves the ladder out with its
    // own literal 462, so a change of kLadderY has to be made there as well.
    animateObject(viewWithTag(LadderTag), "ladder", duration, 0, static_cast<int>(x),
                  static_cast<int>(kLadderY), 1);
}

// Puts the ladder in the middle at once, without a slide, after redrawing it from the current
// globals.
void MenuViewController::showTournament() {
    setupLadder();
    resetViewPos(LadderTag, GameGlobals.screenCentreX, kLadderY);
    setViewHidden(LadderTag, false);
}

void MenuViewController::hideLadder() {
    // Places the centre one screen width left of the edge; the view stays in the tree and can be
    // found by its tag.
    resetViewPos(LadderTag, -GameGlobals.screenWidth, kLadderY);
}

void MenuViewController::handleSkipButton() {
    stopTrophyAnim();
    slideLadderTo(2 * GameGlobals.screenWidth, 0.5);
    showStats(1);
}

// ---- the trophy ----------------------------------------------------------------------------

void MenuViewController::startTrophyAnim() {
    // One setupLadder can ask for the start twice after a won final, as the semi-finals and the
    // final each call setMatchupText; this check keeps it to one timer.
    if (_trophyTimer)
        return; // still running, or stopping on its next tick
    _trophyAnimFrame = 0;
    // The controller holds the timer and the timer holds this callback, so a strong pointer here
    // would keep all of them alive in a circle.
    std::weak_ptr<MenuViewController> self = weak_from_this();
    _trophyTimer = plat::Timer::scheduled(
        kTrophyInterval, true,
        [self](plat::Timer&) {
            if (auto controller = self.lock())
                controller->animateTrophy();
        },
        &plat::RunLoop::main());
}

void MenuViewController::animateTrophy() {
    // -1 is the stop request from stopTrophyAnim. Clearing the pointer afterwards is what allows
    // startTrophyAnim to make a new timer.
    if (_trophyAnimFrame == -1) {
        if (_trophyTimer)
            _trophyTimer->invalidate();
        _trophyTimer.reset();
        return;
    }
    if (_trophyAnimFrame > kTrophyFrames - 2)
        return;
    ++_trophyAnimFrame;
    if (auto* trophy = dynamic_cast<plat::ui::ImageView*>(viewWithTag(TrophyTag));
        trophy && static_cast<size_t>(_trophyAnimFrame) < _trophyAnimImages.size())
        trophy->setImage(_trophyAnimImages[static_cast<size_t>(_trophyAnimFrame)]);
    // After the last picture the counter returns to 0 and the next tick raises it to 1, so the
    // turning runs from frame 1 to the last and round again.
    if (_trophyAnimFrame == kTrophyFrames - 1)
        _trophyAnimFrame = 0;
}

// Only leaves the request; the timer ends itself in animateTrophy, at most about a fifteenth of a
// second later.
void MenuViewController::stopTrophyAnim() {
    _trophyAnimFrame = -1;
}

void MenuViewController::resetTrophy() {
    // The stop comes first: the tick that sees -1 draws nothing, so the resting picture set here
    // is not painted over.
    stopTrophyAnim();
    if (auto* trophy = dynamic_cast<plat::ui::ImageView*>(viewWithTag(TrophyTag)))
        trophy->setImage(trophyOff);
}

} // namespace menus
