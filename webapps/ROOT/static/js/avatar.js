// Users' pictures: the user's own, else the picture of his kind.

import { el } from './ui.js';

export const MAX_PICTURE = 1024 * 1024;
export const PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/gif'];

export function avatarURL(user) {
  return user.image ? `/admin/users/avatar?id=${encodeURIComponent(user.id)}` : null;
}

// The user's own picture, or the picture of his kind when he has none or
// it cannot be loaded.
export function avatar(user, size = '') {
  const image = el('img', { class: `avatar ${size}`.trim(), alt: '' });
  showAvatar(image, user);
  return image;
}

// Shows user's picture in image, falling back to the picture of his kind.
export function showAvatar(image, user) {
  const fallback = `/static/images/${user.avatar || 'avatar-3.png'}`;
  image.onerror = () => {
    if (!image.src.endsWith(fallback)) image.src = fallback;
  };
  image.src = avatarURL(user) || fallback;
}

