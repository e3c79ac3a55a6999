// The forms people bring from other notebooks (callouts, properties, embeds, maths, ...): each
// is a module of this folder that adds its markdown-it plugin and its builders with
// usePlugin() of ../engine.js, imported here. The renderer loads this module after the engine
// and Tarn's own forms, so a builder given here replaces the one before for its token type.

import { builders, usePlugin } from '../engine.js';
import { tagChip } from '../inline.js';
import { blockBuilders, blockRefs } from './blockrefs.js';
import { calloutBuilders, callouts } from './callouts.js';
import { commentBuilders, comments } from './comments.js';
import { embedBuilders, embeds } from './embeds.js';
import { mathBuilders, maths } from './maths.js';
import { linkBuilder } from './names.js';
import { properties, propertyBuilders } from './properties.js';

usePlugin(properties, propertyBuilders(tagChip));
usePlugin(callouts, calloutBuilders);
usePlugin(comments, commentBuilders);
usePlugin(maths, mathBuilders);
usePlugin(blockRefs, blockBuilders(builders));
usePlugin(null, { wikilink: linkBuilder(builders.wikilink) });
usePlugin(embeds, embedBuilders());
