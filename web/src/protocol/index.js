export * from './bytes.js';
export * from './codes.js';
export * from './keys.js';
export * from './chain.js';
export * from './spake2.js';
export * from './session.js';
