// The forms people bring from other notebooks (callouts, properties, embeds, maths, ...): each
// is a module of this folder that adds its markdown-it plugin and its builders with
// usePlugin() of ../engine.js, imported here. The renderer loads this module after the engine
// and Tarn's own forms, so a builder given here replaces the one before for its token type.
