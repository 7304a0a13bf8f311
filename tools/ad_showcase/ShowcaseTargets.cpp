/*
 * Finds a point to tap on an ad's controls, by two separate ways. For a web page, a script gathers
 * evidence from inline scripts, page globals and element attributes, picks the close element first
 * and then a click element outside it, and returns both as JSON; the parser turns that text into
 * optional targets with points in page coordinates. The script's keys and the parser's must stay
 * in step, since the JSON text is all that joins them. For a native view no script is involved:
 * fixed spots over it are tried against the window's hit test. Nothing found is remembered between
 * calls, so a caller can ask again while the ad changes.
 */
#include "ShowcaseTargets.h"

#include "platform/Value.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace showcase {
namespace {

// Runs in the ad's page. Evidence that an element closes or clicks through the ad, strongest
// first: a link to the bridge's call (href, data-*), an inline or assigned handler that makes it,
// a script that binds a handler making it to the element (by id, selector or class). A handler
// "makes" a call when its code names the bridge's address, a name that holds the address, or a
// page function that navigates to it with the call's name as a literal. Without evidence, the
// element that looks like a close control or a call to action, reported as such.
constexpr const char* kScript = R"JS((function(){
var P='rzsdk://eventhandler/eventtype/';
var WANTED={close:'close',click:'click',openUrl:'click'};
function lower(t){return String(t==null?'':t).toLowerCase();}
function hasBridge(t){return lower(t).indexOf(P)>=0;}
function source(f){try{return Function.prototype.toString.call(f);}catch(e){return '';}}
function word(n){return new RegExp('(^|[^\\w$])'+n.replace(/\$/g,'\\$')+'($|[^\\w$])');}
var scripts=[];
for(var i=0;i<document.scripts.length;i++){if(!document.scripts[i].src)scripts.push(document.scripts[i].text||'');}
var holders=[],helpers=[];
function navigates(code){if(hasBridge(code))return true;
 for(var i=0;i<holders.length;i++)if(word(holders[i]).test(code))return true;return false;}
function bodyAt(t,from){var open=t.indexOf('{',from),stop=t.slice(from).search(/[;\n]/);
 if(open<0||(stop>=0&&from+stop<open))return t.substr(from,stop<0?200:stop);
 for(var i=open,depth=0;i<t.length&&i<open+8000;i++){var c=t[i];
  if(c==='{')depth++;else if(c==='}'&&--depth===0)return t.slice(from,i+1);}
 return t.substr(from,400);}
var keys=Object.keys(window);
keys.forEach(function(k){var v;try{v=window[k];}catch(e){return;}
 if(typeof v==='string'&&hasBridge(v))holders.push(k);});
scripts.forEach(function(t){var re=/([A-Za-z_$][\w$]*)\s*[:=]\s*['"`]([^'"`]*)/g,m;
 while((m=re.exec(t)))if(hasBridge(m[2])&&holders.indexOf(m[1])<0&&!/^(href|location|src|url)$/.test(m[1]))
  holders.push(m[1]);});
var funcs=[];
keys.forEach(function(k){var v;try{v=window[k];}catch(e){return;}
 if(typeof v==='function'){funcs.push([k,source(v)]);return;}
 if(v&&typeof v==='object'&&v!==window&&!(v instanceof Node)){var ks;try{ks=Object.keys(v);}catch(e){return;}
  ks.slice(0,64).forEach(function(n){var f;try{f=v[n];}catch(e){return;}
   if(typeof f==='function')funcs.push([n,source(f)]);});}});
scripts.forEach(function(t){
 var re=/(?:function\s+([A-Za-z_$][\w$]*)|([A-Za-z_$][\w$]*)\s*[:=]\s*(?:function\b|\([^()]*\)\s*=>|[A-Za-z_$][\w$]*\s*=>))/g,m;
 while((m=re.exec(t)))funcs.push([m[1]||m[2],bodyAt(t,m.index)]);});
function callsAny(code,names){return names.some(function(h){
 return new RegExp('(^|[^\\w$])'+h.replace(/\$/g,'\\$')+'\\s*\\(').test(code);});}
// A function that navigates to the bridge, or calls one that does, is a helper.
for(var grew=true;grew;){grew=false;
 funcs.forEach(function(f){if(helpers.indexOf(f[0])<0&&(navigates(f[1])||callsAny(f[1],helpers))){helpers.push(f[0]);grew=true;}});}
function calls(code){code=String(code||'');var out=[],l=lower(code),i=0;
 while((i=l.indexOf(P,i))>=0){i+=P.length;var m=/^[A-Za-z]+/.exec(code.substr(i));if(m)out.push(m[0]);}
 var made=hasBridge(code)||holders.some(function(h){return word(h).test(code);})||
  callsAny(code,helpers);
 if(made){var s=code.replace(/(addEventListener|removeEventListener|\bon)\s*\(\s*['"`][\w:.-]+['"`]/g,'$1(');
  var re=/['"`]([A-Za-z]+)(?=[\/'"`?])/g,m;while((m=re.exec(s)))out.push(m[1]);}
 var r=[];out.forEach(function(n){var w=WANTED[n];if(w&&r.indexOf(w)<0)r.push(w);});return r;}
var found=[];
function note(el,names,how){names.forEach(function(k){found.push({el:el,kind:k,how:how});});}
var all=document.querySelectorAll('*');
var HANDLERS=['onclick','ontouchstart','ontouchend','onmousedown','onmouseup','onpointerdown','onpointerup'];
for(var i=0;i<all.length;i++){var el=all[i];
 for(var j=0;j<el.attributes.length;j++){var a=el.attributes[j],n=a.name.toLowerCase();
  if(n==='href'||n==='xlink:href'||n==='action'||n==='formaction'||n.indexOf('data-')===0){
   if(hasBridge(a.value))note(el,calls(a.value),'link');}
  else if(n.indexOf('on')===0)note(el,calls(a.value),'handler');}
 HANDLERS.forEach(function(h){var f=el[h];
  if(typeof f==='function'&&!el.hasAttribute(h))note(el,calls(source(f)),'handler');});}
var SEL=/getElementById\(\s*['"`]([^'"`]+)['"`]\s*\)|(?:querySelector(?:All)?|closest|matches|\$)\(\s*['"`]([^'"`]+)['"`]\s*\)|\.id\s*===?\s*['"`]([^'"`]+)['"`]|classList\.contains\(\s*['"`]([^'"`]+)['"`]\s*\)/g;
scripts.forEach(function(t){var ms=[],m;SEL.lastIndex=0;while((m=SEL.exec(t)))ms.push(m);
 ms.forEach(function(m,k){var end=Math.min(k+1<ms.length?ms[k+1].index:t.length,m.index+600);
  var names=calls(t.slice(m.index,end));if(!names.length)return;var els=[];
  try{if(m[1]||m[3]){var e=document.getElementById(m[1]||m[3]);if(e)els=[e];}
   else if(m[4])els=[].slice.call(document.getElementsByClassName(m[4]));
   else els=[].slice.call(document.querySelectorAll(m[2]));}catch(x){}
  els.forEach(function(e){note(e,names,'script');});});});
function shown(el){for(var e=el;e&&e.nodeType===1;e=e.parentElement){var s=getComputedStyle(e);
 if(s.display==='none'||s.visibility==='hidden'||parseFloat(s.opacity)<0.05)return false;}return true;}
function area(el){var r=el.getBoundingClientRect();return r.width*r.height;}
function spot(el,avoid){var r=el.getBoundingClientRect();if(r.width<1||r.height<1||!shown(el))return null;
 var fs=[[.5,.5],[.35,.5],[.65,.5],[.5,.35],[.5,.65],[.2,.2],[.8,.2],[.2,.8],[.8,.8],[.1,.5],[.9,.5]];
 for(var i=0;i<fs.length;i++){var x=r.left+fs[i][0]*r.width,y=r.top+fs[i][1]*r.height;
  if(x<0||y<0||x>=innerWidth||y>=innerHeight)continue;var h=document.elementFromPoint(x,y);
  if(h&&(h===el||el.contains(h))&&!(avoid&&(avoid===h||avoid.contains(h))))return {x:x,y:y};}
 return null;}
function describe(el){var d=el.tagName.toLowerCase();if(el.id)d+='#'+el.id;
 if(typeof el.className==='string'&&el.className.trim())d+='.'+el.className.trim().split(/\s+/).join('.');return d;}
var RANK={link:0,handler:1,script:2};
function byEvidence(kind,avoid){
 var c=found.filter(function(f){return f.kind===kind&&f.el!==avoid&&!(avoid&&avoid.contains(f.el));});
 function other(f){return found.some(function(g){return g.el===f.el&&g.kind!==kind;})?1:0;}
 c.sort(function(a,b){return other(a)-other(b)||RANK[a.how]-RANK[b.how]||(kind==='close'?area(a.el)-area(b.el):0);});
 for(var i=0;i<c.length;i++)if(spot(c[i].el,avoid))return {el:c[i].el};
 return c.length?{el:c[0].el}:null;}
var CLOSE_LOOK=/(^|[^a-z])(close|dismiss|skip|exit|cancel)([^a-z]|$)/i,CLOSE_TEXT=/^(\u00d7|\u2715|\u2716|\u2717|x|close)$/i;
var CLICK_LOOK=/(install|download|get|play|cta|learn|open|click|buy|shop|visit|store)/i;
function label(el){return [el.id,typeof el.className==='string'?el.className:'',el.getAttribute('aria-label'),
 el.getAttribute('title'),el.getAttribute('alt')].join(' ');}
function byLook(kind,avoid){var c=[];
 for(var i=0;i<all.length;i++){var el=all[i];
  if(el===document.body||el===document.documentElement||el.tagName==='SCRIPT'||el.tagName==='STYLE')continue;
  if(avoid&&(el===avoid||avoid.contains(el)||el.contains(avoid)))continue;
  var text=el.children.length===0?el.textContent.trim():'';
  var ok=kind==='close'?CLOSE_LOOK.test(label(el))||CLOSE_TEXT.test(text)
   :CLICK_LOOK.test(label(el))||(text.length<40&&CLICK_LOOK.test(text));
  if(ok&&spot(el,avoid))c.push(el);}
 if(!c.length)return null;
 if(kind==='close')c.sort(function(a,b){return area(a)-area(b);});
 return {el:c[0],look:true};}
function out(t,avoid){if(!t)return null;var s=spot(t.el,avoid);
 var o={visible:!!s,byLook:!!t.look,what:describe(t.el)};if(s){o.x=s.x;o.y=s.y;}return o;}
var close=byEvidence('close',null)||byLook('close',null),closeEl=close?close.el:null;
var click=byEvidence('click',closeEl)||byLook('click',closeEl);
return JSON.stringify({close:out(close,null),click:out(click,closeEl)});
})())JS";

// Turns one half of the script's answer, the close or the click entry, into a target. Three
// results must stay apart for the caller: no target (the page named no element), a target that is
// not visible (named, but with no free point at the moment) and a visible one with its point.
// Road::pageTarget gives up on the first after a short while but keeps asking on the second.
std::optional<PageTarget> target(const plat::Value& v) {
    // The script writes null when it found no element, and a missing key arrives here as null too;
    // both end as no target.
    if (!v.is_object())
        return std::nullopt;
    PageTarget t;
    // The script adds x and y only when it found a free point, so visibility counts only with both
    // numbers there. The order matters: each key is known to exist before it is read. For example,
    // visible true with x 12 and no y gives a target that is not visible, yet still has its
    // description for the caller's message.
    t.visible = v.value("visible", false) && v.contains("x") && v["x"].is_number() && v.contains("y") &&
                v["y"].is_number();
    // Otherwise the point keeps its default, which is no place to tap: callers must look at
    // visible before they use it.
    if (t.visible)
        t.at = {v["x"].get<double>(), v["y"].get<double>()};
    // True when the script fell back on names and text for want of evidence; Road::onPage then
    // says so, once per control and kind.
    t.byLook = v.value("byLook", false);
    t.what = v.value("what", std::string());
    return t;
}

} // namespace

// The caller asks the page again and again while it waits for a control, so the text is made into
// a string once, on the first call, and the reference stays good for later ones.
const std::string& pageTargetsScript() {
    static const std::string script = kScript;
    return script;
}

// An empty result means the answer itself could not be read, which is not the same as a page
// without controls: the text {"close":null,"click":null} gives a result whose two targets are
// empty. Road::askPage reports the first as unreadable and the second as an answer.
std::optional<PageTargets> parsePageTargets(const std::string& json) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // caught by the next check.
    const plat::Value v = plat::Value::parse(json, nullptr, false);
    // Valid JSON of another shape, such as a bare null or an array, is refused as well, because
    // the lookups by key below need an object.
    if (v.is_discarded() || !v.is_object())
        return std::nullopt;
    PageTargets targets;
    // The null default makes an absent key read the same as a control the page did not name. The
    // two controls are read independently, so one may be there without the other.
    targets.close = target(v.value("close", plat::Value()));
    targets.click = target(v.value("click", plat::Value()));
    return targets;
}

// Works on the view as it is laid out at the moment of the call, so the point should be used at
// once: an animation or a new view on top can make it stale. An empty result covers a view that
// cannot be seen as well as one covered at every spot tried.
std::optional<plat::Point> tapPoint(plat::ui::Window& window, const plat::ui::View& view) {
    // The null view stands for the window, so the rectangle is in the coordinates that the hit
    // test and Road::tap use.
    const plat::Rect r = view.convertRectToView(view.bounds(), nullptr);
    // In a view with no real width or height the spots would fall together on an edge. A hidden or
    // almost fully transparent view is given up before any hit test.
    if (r.width() < 1 || r.height() < 1 || view.isHidden() || view.alpha() <= 0.01)
        return std::nullopt;
    // Fractions of the width and height, tried in this order: the centre, then points around it,
    // then the corners and edges. All lie inside the view, so a tap never falls on its border.
    static constexpr double kSpots[][2] = {{.5, .5}, {.3, .5}, {.7, .5}, {.5, .3}, {.5, .7}, {.2, .2},
                                           {.8, .2}, {.2, .8}, {.8, .8}, {.1, .5}, {.9, .5}, {.5, .1}};
    for (const auto& s : kSpots) {
        // For a view at (100, 200) of size 200 by 50, the centre spot is (200, 225) and the spot
        // {.1, .5} is (120, 225).
        const plat::Point p{r.minX() + s[0] * r.width(), r.minY() + s[1] * r.height()};
        // The hit may be a subview, such as a label inside a button, and still count. A hit on
        // nothing, or on a view outside this one that lies over it, moves on to the next spot.
        if (const plat::ui::View* hit = window.hitTest(p); hit && hit->isDescendantOfView(&view))
            return p;
    }
    // Every spot was covered or hit nothing. Road::tapUntil then stops tapping, and its caller
    // treats the control as one that cannot be tapped.
    return std::nullopt;
}

} // namespace showcase
